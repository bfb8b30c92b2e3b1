#include "core/runtime/fork_guard.hpp"

#include <pthread.h>

#include <mutex>

namespace welko::core {

namespace fork_detail {
constinit std::atomic<std::uint64_t> g_fork_generation{0};
}  // namespace fork_detail

namespace {

// A fixed array, not a vector: the child handler may not allocate or lock. A slot is claimed,
// then filled; one claimed but still empty at a fork is skipped (null), never waited for.
constinit std::atomic<void (*)()> g_hooks[kMaxForkChildHooks] = {};
constinit std::atomic<int> g_hook_claimed{0};  // slots handed out

// Runs in the child right after fork(), with one thread: async-signal-safe work only. An atomic
// increment is; a lock, an allocation or a log line would not be.
void on_fork_child() {
  fork_detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  const int n = g_hook_claimed.load(std::memory_order_relaxed);
  for (int i = 0; i < n && i < kMaxForkChildHooks; ++i) {
    if (auto* hook = g_hooks[i].load(std::memory_order_acquire)) hook();
  }
}

constinit std::atomic<bool> g_installed{false};
std::once_flag g_install_once;

}  // namespace

void install_fork_handlers() {
  if (g_installed.load(std::memory_order_acquire)) return;
  // A racing caller must not go on to build a value before the handler is in, so every caller
  // waits for the registration. std::call_once rides on glibc's pthread_once, which restarts in a
  // child a registration that was half done in the parent at the fork (a static's guard would not).
  std::call_once(g_install_once, [] {
    // No prepare or parent handler: nothing is locked around fork(), so fork() cannot wait on a
    // thread of ours, and the parent carries on exactly as before.
    pthread_atfork(nullptr, nullptr, &on_fork_child);
    g_installed.store(true, std::memory_order_release);
  });
}

bool add_fork_child_hook(void (*hook)()) {
  install_fork_handlers();
  const int slot = g_hook_claimed.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kMaxForkChildHooks) return false;
  g_hooks[slot].store(hook, std::memory_order_release);
  return true;
}

namespace {

constexpr std::uint64_t kWriterBit = std::uint64_t{1} << 31;
constexpr std::uint64_t kReaderMask = kWriterBit - 1;
constexpr std::uint64_t kStateMask = (std::uint64_t{1} << 32) - 1;

// The generation part of a lock word for this process image. The handler goes in first: a lock
// taken before it was installed would not see a later fork as a new generation.
std::uint64_t generation_tag() {
  install_fork_handlers();
  return fork_generation() << 32;
}

// `w` as this generation sees it: a word tagged with an older generation is free.
std::uint64_t current_view(std::uint64_t w, std::uint64_t tag) {
  return (w & ~kStateMask) == tag ? w : tag;
}

// Waits until this generation's view of `word` shows no writer, then swaps in `take(view)`
// (acquire order). Readers and the writer differ only in what they put in.
template <class Take>
void acquire_without_writer(std::atomic<std::uint64_t>& word, Take take) {
  const std::uint64_t tag = generation_tag();
  std::uint64_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t seen = current_view(w, tag);
    if ((seen & kWriterBit) != 0) {
      std::this_thread::yield();
      w = word.load(std::memory_order_relaxed);
      continue;
    }
    if (word.compare_exchange_weak(w, take(seen), std::memory_order_acquire,
                                   std::memory_order_relaxed))
      return;
  }
}

}  // namespace

void ForkSafeSharedMutex::lock_shared() {
  acquire_without_writer(word_, [](std::uint64_t seen) { return seen + 1; });
}

void ForkSafeSharedMutex::unlock_shared() {
  // The reader took the lock in this generation (no fork happens while it is held), so the word
  // still carries its tag and its count.
  word_.fetch_sub(1, std::memory_order_release);
}

void ForkSafeSharedMutex::lock() {
  // The writer bit goes in at once, readers or not, so that no new reader gets in; then the
  // readers already inside drain.
  acquire_without_writer(word_, [](std::uint64_t seen) { return seen | kWriterBit; });
  while ((word_.load(std::memory_order_acquire) & kReaderMask) != 0) std::this_thread::yield();
}

void ForkSafeSharedMutex::unlock() { word_.fetch_and(~kWriterBit, std::memory_order_release); }

}  // namespace welko::core
