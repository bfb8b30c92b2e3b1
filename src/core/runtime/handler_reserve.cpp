#include "core/runtime/handler_reserve.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "core/runtime/thread_owned.hpp"

namespace welko::core {

namespace {

bool fits(std::size_t alignment, std::size_t size) noexcept {
  return size <= kHandlerReserveBlockSize && alignment <= kHandlerReserveAlign;
}

// --- the calling thread's own blocks ---------------------------------------------------------
// Taken and filled on their thread only, so plain fields: nothing to order, and a draw inside a
// destructor never waits.
struct ThreadReserve {
  void* blocks[kThreadReserveBlocks] = {};
  std::size_t count = 0;  // blocks[0, count) are held
  ThreadReserve() = default;
  ThreadReserve(const ThreadReserve&) = delete;
  ThreadReserve& operator=(const ThreadReserve&) = delete;
  ~ThreadReserve() {
    for (std::size_t i = 0; i < count; ++i) std::free(blocks[i]);
  }
};

// A ThreadOwned, not a thread_local with a destructor (thread_owned.hpp). Reading it on the
// refusal path touches welko's thread-local block, which Asio's own thread-local call stack has
// already made on any thread that reaches its recycling allocator.
constinit thread_local ThreadOwned<ThreadReserve> t_reserve;

constinit std::atomic<std::size_t> g_drawn{0};

void* take_own_block() noexcept {
  ThreadReserve* r = t_reserve.find();
  if (r == nullptr || r->count == 0) return nullptr;
  g_drawn.fetch_add(1, std::memory_order_relaxed);
  return r->blocks[--r->count];
}

void fill_own(ThreadReserve& r) noexcept {
  while (r.count < kThreadReserveBlocks) {
    void* block = ::memalign(kHandlerReserveAlign, kHandlerReserveBlockSize);
    if (block == nullptr) return;  // still short: the next call tries again
    r.blocks[r.count++] = block;
  }
}

// --- the shared blocks -----------------------------------------------------------------------
// A slot holds a block or null. Taken by exchange, filled by compare-exchange: no lock, so a
// thread that draws on the reserve inside a destructor never waits.
constinit std::atomic<void*> g_blocks[kHandlerReserveBlocks] = {};
// How many slots are empty: the top-up's cheap test. Every slot starts empty.
constinit std::atomic<std::size_t> g_missing{kHandlerReserveBlocks};

void* take_shared_block() noexcept {
  // The last blocks are kept for handlers torn down while an exception unwinds the stack: a post
  // that fails there has no second chance (see the header).
  const std::size_t keep = std::uncaught_exceptions() > 0 ? 0 : kHandlerReserveForUnwinding;
  // One block is claimed by the count first, then looked for: the slots hold at least as many
  // blocks as the count says are there. A top-up fills a slot before it counts it, and its
  // release on the count pairs with the acquire here, so that the filled slot is seen.
  std::size_t missing = g_missing.load(std::memory_order_relaxed);
  do {
    if (kHandlerReserveBlocks - missing <= keep) return nullptr;
  } while (!g_missing.compare_exchange_weak(missing, missing + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
  for (auto& slot : g_blocks) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    // Acquire: the block's making happens before its use here. Release: a top-up that finds the
    // slot empty and fills it comes after this take, never before it.
    if (void* p = slot.exchange(nullptr, std::memory_order_acq_rel)) {
      g_drawn.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
  }
  g_missing.fetch_sub(1, std::memory_order_relaxed);  // not reached while the count holds
  return nullptr;
}

void fill_shared() noexcept {
  if (g_missing.load(std::memory_order_relaxed) == 0) return;
  for (auto& slot : g_blocks) {
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    void* block = ::memalign(kHandlerReserveAlign, kHandlerReserveBlockSize);
    if (block == nullptr) return;  // still short: the next call tries again
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, block, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      // Release: a taker whose claim on the count sees this block counted sees the slot filled.
      g_missing.fetch_sub(1, std::memory_order_release);
    } else {
      std::free(block);  // another thread filled it meanwhile
    }
  }
}

void* take_reserve_block(std::size_t alignment, std::size_t size) noexcept {
  if (!fits(alignment, size)) return nullptr;
  if (void* p = take_own_block()) return p;
  return take_shared_block();
}

}  // namespace

void replenish_handler_reserve() noexcept {
  // Made at the thread's first call; with no memory for it, the thread draws on the shared blocks
  // alone until a later call makes it.
  if (ThreadReserve* r = t_reserve.try_get(); r != nullptr && r->count < kThreadReserveBlocks) {
    fill_own(*r);
  }
  fill_shared();
}

std::size_t handler_reserve_available() noexcept {
  std::size_t n = 0;
  for (auto& slot : g_blocks) n += slot.load(std::memory_order_relaxed) != nullptr;
  return n;
}

std::size_t handler_reserve_available_here() noexcept {
  const ThreadReserve* r = t_reserve.find();
  return r == nullptr ? 0 : r->count;
}

std::size_t handler_reserve_drawn() noexcept { return g_drawn.load(std::memory_order_relaxed); }

}  // namespace welko::core

// Asio's recycling allocator allocates through std::aligned_alloc when its per-thread cache
// misses. This definition is welko's own: hidden, as every symbol of welko's but PyInit_welko
// (-fvisibility=hidden; system headers declare aligned_alloc without a visibility, so the
// definition takes the build's), the dynamic linker never offers it to the host or to other
// libraries, and it changes nothing outside welko. glibc's aligned_alloc is memalign; asked for a
// size the reserve's blocks cover, a refusal is answered from the reserve.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (void* p = ::memalign(alignment, size)) return p;
  return welko::core::take_reserve_block(alignment, size);
}
