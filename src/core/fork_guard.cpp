#include "core/fork_guard.hpp"

#include <pthread.h>

#include <mutex>

namespace welko::core {

namespace fork_detail {
constinit std::atomic<std::uint64_t> g_fork_generation{0};
}  // namespace fork_detail

namespace {

// Runs in the child right after fork(), with one thread: async-signal-safe work only. An atomic
// increment is; a lock, an allocation or a log line would not be.
void on_fork_child() { fork_detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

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

}  // namespace welko::core
