#include "core/runtime/handler_reserve.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace welko::core {

namespace {

// A slot holds a block or null. Taken by exchange, filled by compare-exchange: no lock, so a
// thread that draws on the reserve inside a destructor never waits.
constinit std::atomic<void*> g_blocks[kHandlerReserveBlocks] = {};
// How many slots are empty: the top-up's cheap test. Every slot starts empty.
constinit std::atomic<std::size_t> g_missing{kHandlerReserveBlocks};
constinit std::atomic<std::size_t> g_drawn{0};

void* take_block(std::size_t alignment, std::size_t size) noexcept {
  if (size > kHandlerReserveBlockSize || alignment > kHandlerReserveAlign) return nullptr;
  // The last blocks are kept for handlers torn down while an exception unwinds the stack: a post
  // that fails there has no second chance (see the header).
  const std::size_t keep = std::uncaught_exceptions() > 0 ? 0 : kHandlerReserveForUnwinding;
  // One block is claimed by the count first, then looked for: the slots hold at least as many
  // blocks as the count says are there (a top-up fills a slot before it counts it).
  std::size_t missing = g_missing.load(std::memory_order_relaxed);
  do {
    if (kHandlerReserveBlocks - missing <= keep) return nullptr;
  } while (!g_missing.compare_exchange_weak(missing, missing + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
  for (auto& slot : g_blocks) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* p = slot.exchange(nullptr, std::memory_order_acquire)) {
      g_drawn.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
  }
  g_missing.fetch_sub(1, std::memory_order_relaxed);  // not reached while the count holds
  return nullptr;
}

}  // namespace

void replenish_handler_reserve() noexcept {
  if (g_missing.load(std::memory_order_relaxed) == 0) return;
  for (auto& slot : g_blocks) {
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    void* block = ::memalign(kHandlerReserveAlign, kHandlerReserveBlockSize);
    if (block == nullptr) return;  // still short: the next call tries again
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, block, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      g_missing.fetch_sub(1, std::memory_order_relaxed);
    } else {
      std::free(block);  // another thread filled it meanwhile
    }
  }
}

std::size_t handler_reserve_available() noexcept {
  std::size_t n = 0;
  for (auto& slot : g_blocks) n += slot.load(std::memory_order_relaxed) != nullptr;
  return n;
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
  return welko::core::take_block(alignment, size);
}
