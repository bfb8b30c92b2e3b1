#include "core/runtime/thread_start.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

namespace welko::core {

namespace {

// Written by each thread of welko's as it starts, read by nothing: the write makes the thread's
// block of welko's own thread-local storage, as the value read makes the C++ runtime's.
thread_local volatile int t_uncaught_at_start = 0;

// More than both blocks together (welko's is a few hundred bytes, the C++ runtime's a few dozen),
// and under the heap's threshold for a mapping of its own: freed, it stays where the blocks are
// then taken from.
constexpr std::size_t kThreadDataProbeBytes = 4096;

// Between a starter and the thread it started, until the thread has its thread-local data. On the
// starter's stack: the thread takes what it needs before it says how it went, and touches nothing
// of it afterwards.
struct Start {
  std::unique_ptr<ThreadBody> body;
  std::mutex mu;
  std::condition_variable done;
  enum { kPending, kReady, kNoMemory } state = kPending;
};

// In the new thread, first: probes, makes the thread-local blocks and tells the starter. False
// when the memory is not there (the thread must end at once).
bool prepare_started_thread(Start& s) noexcept {
  void* probe = std::malloc(kThreadDataProbeBytes);
  if (probe != nullptr) {
    std::free(probe);
    t_uncaught_at_start = std::uncaught_exceptions();
  }
  // Told under the lock: once the lock is let go, the starter may return and `s` be gone.
  std::lock_guard g(s.mu);
  s.state = probe != nullptr ? Start::kReady : Start::kNoMemory;
  s.done.notify_one();
  return probe != nullptr;
}

// The new thread's function. noexcept: an exception must not unwind into the C library's frames
// (it ends the process here, as from a std::thread's function).
void* run_started_thread(void* arg) noexcept {
  Start& s = *static_cast<Start*>(arg);
  std::unique_ptr<ThreadBody> body = std::move(s.body);
  if (prepare_started_thread(s)) body->run();
  return nullptr;
}

// pthread_create's refusals as texts that need no allocation (std::system_error's would), in
// the words strerror has for them.
const char* refusal_text(int error) noexcept {
  switch (error) {
    case EAGAIN:
      return "Resource temporarily unavailable";
    case ENOMEM:
      return "Cannot allocate memory";
    case EINVAL:
      return "Invalid argument";
    default:
      return nullptr;
  }
}

}  // namespace

StartedThread& StartedThread::operator=(StartedThread&& o) noexcept {
  if (this != &o) {
    detach();
    handle_ = o.handle_;
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

void StartedThread::join() noexcept {
  if (!std::exchange(joinable_, false)) return;
  pthread_join(handle_, nullptr);
}

void StartedThread::detach() noexcept {
  if (!std::exchange(joinable_, false)) return;
  pthread_detach(handle_);
}

StartedThread start_thread_body(const char* name, std::unique_ptr<ThreadBody> body) {
  Start s;
  s.body = std::move(body);
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  pthread_t handle{};
  if (error == 0) {
    // PTHREAD_STACK_MIN is the C library's figure, read at run time.
    error = pthread_attr_setstacksize(
        &attr, std::max(kThreadStackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    if (error == 0) error = pthread_create(&handle, &attr, &run_started_thread, &s);
    pthread_attr_destroy(&attr);
  }
  if (error != 0) {
    if (const char* text = refusal_text(error)) throw ThreadStartFailure(name, text);
    throw std::system_error(error, std::generic_category(), name);
  }
  std::unique_lock lock(s.mu);
  s.done.wait(lock, [&] { return s.state != Start::kPending; });
  if (s.state == Start::kReady) return StartedThread(handle);
  lock.unlock();
  pthread_join(handle, nullptr);  // it ends at once
  throw ThreadStartFailure(name, "no memory for its thread-local data", true);
}

}  // namespace welko::core
