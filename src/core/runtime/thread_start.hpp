#pragma once
// Starting one of welko's own threads (the transport thread, the runtime pool's, the WebSocket
// client's name lookups, the recorder's writer, the heap-trim timer) so that a start that cannot
// be had is an error its caller can report, and never a stop of the process later.
//
// - The stack is kThreadStackBytes, set on the thread through its attributes. Without them a
//   thread takes glibc's default, the process's RLIMIT_STACK (8 MiB most often), and under a limit
//   on the address space (RLIMIT_AS) that is what keeps the next thread, or the next allocation,
//   from fitting. Never the process-wide default (pthread_setattr_default_np): that is the host's.
// - pthread_create's EAGAIN or ENOMEM means that the stack or the thread's memory could not be
//   had, or that the limit on threads is reached; its EINVAL, with the attributes set here, that
//   the stack cannot hold the thread's static thread-local data. Each is a ThreadStartFailure whose
//   text names the thread (thread_start_failure.hpp).
// - A thread's first use of dynamic thread-local storage (the C++ runtime's per-thread exception
//   data, welko's own thread_locals: both libraries are loaded by dlopen) makes its block with
//   malloc, and glibc ends the process when that fails ("cannot allocate memory for thread-local
//   data"). So the new thread makes both blocks before it runs anything else, after checking that
//   the memory for them is there, and the starter waits for that: a thread that finds none ends at
//   once and its start is a ThreadStartFailure too. The check is a probe, freed just before the
//   blocks are made, so an allocation by another thread in between can still take that memory: the
//   window is narrow, not closed.

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "core/runtime/thread_start_failure.hpp"

namespace welko::core {

// The stack of each of welko's threads. The deepest use measured (each stack mapped fresh and its
// touched pages counted, over the Python suite's session, stream, recording, large-reply and
// memory tests, and TLS handshakes) was 27 KiB, by the pool's thread in a live session; the others
// stayed under 15 KiB. 2 MiB, what common asynchronous runtimes give their workers, leaves a wide
// margin for what was not measured (a host's name-service modules, another OpenSSL set-up). Under
// the sanitizers, whose instrumented frames are several times larger, the 8 MiB of glibc's usual
// default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackBytes = std::size_t{8} << 20;
#else
inline constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;
#endif

// What a started thread runs, with its type erased.
struct ThreadBody {
  virtual ~ThreadBody() = default;
  virtual void run() = 0;
};

// A thread that start_thread started, until its owner joins or detaches it. Unlike std::thread,
// dropping it while it is still joinable detaches it: a destructor never ends the process, nor
// waits. Not thread-safe: one owner at a time.
class StartedThread {
 public:
  StartedThread() noexcept = default;
  StartedThread(StartedThread&& o) noexcept
      : handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)) {}
  StartedThread& operator=(StartedThread&& o) noexcept;  // detaches the thread it held
  StartedThread(const StartedThread&) = delete;
  StartedThread& operator=(const StartedThread&) = delete;
  ~StartedThread() { detach(); }

  bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end; nothing once it was joined or detached. Not from the thread
  // itself.
  void join() noexcept;
  // Lets the thread run on its own; nothing once it was joined or detached.
  void detach() noexcept;

 private:
  friend StartedThread start_thread_body(const char*, std::unique_ptr<ThreadBody>);
  explicit StartedThread(pthread_t handle) noexcept : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

// start_thread's work, for a body already made. An exception that leaves `body` ends the process
// (std::terminate), as it does from a std::thread's function.
StartedThread start_thread_body(const char* name, std::unique_ptr<ThreadBody> body);

// Runs `body` on a new thread with a stack of kThreadStackBytes, once that thread has its
// thread-local data. `name` says which thread in an error ("the runtime pool"). Throws
// ThreadStartFailure (see above), std::bad_alloc, or std::system_error for a refusal other than
// for memory, the thread limit or the stack (one that these attributes never meet). `body` is
// gone by the time it throws, destroyed where it was held: on the calling thread when no thread
// was made (a refusal, or an allocation before it); on the new thread, as it ends, when that
// thread found no memory for its thread-local data (the caller joins it before throwing). That
// thread has no thread-local blocks, so a body's destructor must not touch thread-local data,
// welko's or the C++ runtime's (an exception uses it): glibc would end the process making the
// block. Waits for the new thread's first steps (its thread-local data), never for `body`. The
// new thread inherits the caller's signal mask, as with std::thread.
template <class Body>
StartedThread start_thread(const char* name, Body body) {
  struct Of final : ThreadBody {
    explicit Of(Body&& b) : body(std::move(b)) {}
    void run() override { body(); }
    Body body;
  };
  return start_thread_body(name, std::make_unique<Of>(std::move(body)));
}

}  // namespace welko::core
