#include "core/runtime/thread_start.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace welko::core {

namespace {

// Written by each thread of welko's as it starts, read by nothing: the write makes the thread's
// block of welko's own thread-local storage, as the value read makes the C++ runtime's.
thread_local volatile int t_uncaught_at_start = 0;

// More than both blocks together (welko's is a few hundred bytes, the C++ runtime's a few dozen),
// and under the heap's threshold for a mapping of its own: freed, it stays where the blocks are
// then taken from.
constexpr std::size_t kThreadDataProbeBytes = 4096;

}  // namespace

ThreadStartFailure::ThreadStartFailure(const char* thread, const char* detail,
                                       bool no_memory) noexcept {
  std::snprintf(text_, sizeof text_, "%s: %s could not start (%s)",
                no_memory ? "out of memory" : "out of memory, or the limit on threads reached",
                thread, detail);
}

namespace detail {

bool prepare_started_thread(ThreadStartHandshake& h) noexcept {
  void* probe = std::malloc(kThreadDataProbeBytes);
  if (probe != nullptr) {
    std::free(probe);
    t_uncaught_at_start = std::uncaught_exceptions();
  }
  // Told under the lock: once the lock is let go, the starter may return and `h` be gone.
  std::lock_guard g(h.mu);
  h.state = probe != nullptr ? ThreadStartHandshake::kReady : ThreadStartHandshake::kNoMemory;
  h.done.notify_one();
  return probe != nullptr;
}

void await_started_thread(ThreadStartHandshake& h, std::thread& t, const char* name) {
  std::unique_lock lock(h.mu);
  h.done.wait(lock, [&] { return h.state != ThreadStartHandshake::kPending; });
  if (h.state == ThreadStartHandshake::kReady) return;
  lock.unlock();
  t.join();  // it ends at once
  throw ThreadStartFailure(name, "no memory for its thread-local data", true);
}

void rethrow_start_error(const std::system_error& e, const char* name) {
  if (e.code() == std::errc::resource_unavailable_try_again ||
      e.code() == std::errc::not_enough_memory)
    throw ThreadStartFailure(name, e.what());
  throw e;
}

}  // namespace detail

}  // namespace welko::core
