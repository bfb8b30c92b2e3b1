#pragma once
// Starting one of welko's own threads (the transport thread, the runtime pool's, the recorder's
// writer, the heap-trim timer) so that a start that cannot be had is an error its caller can
// report, and never a stop of the process later.
//
// - pthread_create's EAGAIN (or ENOMEM) means that the stack or the thread's memory could not be
//   had, or that the limit on threads is reached: a ThreadStartFailure whose text names both and
//   the thread. It is a std::bad_alloc, so that whatever handles memory that ran out handles it.
// - A thread's first use of dynamic thread-local storage (the C++ runtime's per-thread exception
//   data, welko's own thread_locals: both libraries are loaded by dlopen) makes its block with
//   malloc, and glibc ends the process when that fails ("cannot allocate memory for thread-local
//   data"). So the new thread makes both blocks before it runs anything else, after checking that
//   the memory for them is there, and the starter waits for that: a thread that finds none ends at
//   once and its start is a ThreadStartFailure too. The check is a probe, freed just before the
//   blocks are made, so an allocation by another thread in between can still take that memory: the
//   window is narrow, not closed.

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace welko::core {

class ThreadStartFailure : public std::bad_alloc {
 public:
  // "out of memory, or the limit on threads reached: <thread> could not start (<detail>)", or,
  // with no_memory, "out of memory: <thread> could not start (<detail>)". Allocates nothing.
  ThreadStartFailure(const char* thread, const char* detail, bool no_memory = false) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[200];
};

namespace detail {

// Between a starter and the thread it started, until the thread has its thread-local data.
struct ThreadStartHandshake {
  std::mutex mu;
  std::condition_variable done;
  enum { kPending, kReady, kNoMemory } state = kPending;
};

// In the new thread, first: probes, makes the thread-local blocks and tells the starter. False
// when the memory is not there (the thread must end at once). `h` is not touched afterwards.
bool prepare_started_thread(ThreadStartHandshake& h) noexcept;

// In the starter: waits for the thread's word; for a thread that found no memory, joins it and
// throws ThreadStartFailure.
void await_started_thread(ThreadStartHandshake& h, std::thread& t, const char* name);

// Throws a ThreadStartFailure for EAGAIN and ENOMEM, `e` itself otherwise (a refusal that default
// attributes never meet).
[[noreturn]] void rethrow_start_error(const std::system_error& e, const char* name);

}  // namespace detail

// Runs `body` on a new thread, once that thread has its thread-local data. `name` says which
// thread in an error ("the runtime pool"). Throws ThreadStartFailure (see above), std::bad_alloc,
// or std::system_error for a refusal other than for memory or the thread limit. The new thread
// inherits the caller's signal mask, as with std::thread.
template <class Body>
std::thread start_thread(const char* name, Body body) {
  detail::ThreadStartHandshake h;
  std::thread t;
  try {
    t = std::thread([&h, body = std::move(body)]() mutable {
      if (detail::prepare_started_thread(h)) body();
    });
  } catch (const std::system_error& e) {
    detail::rethrow_start_error(e, name);
  }
  detail::await_started_thread(h, t, name);
  return t;
}

}  // namespace welko::core
