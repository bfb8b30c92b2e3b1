#pragma once
// A detached producer task on the shared runtime that its consumer can cancel from any thread.
//
// The task runs on its own strand of the runtime with a cancellation slot bound to it. cancel()
// posts the emission of that signal to the strand (Asio's cancellation_signal is not thread-safe),
// so it reaches whatever the task is waiting for at that moment: a read from a stalled server ends
// at once. The coroutine's cancellation state remembers the request, so a wait the task starts
// afterwards is refused too (Asio unwinds the task with operation_aborted, which the detached
// completion swallows); the task's frames are destroyed either way, which drops its stream and
// closes the connection.
//
// This is how a dropped transcription session ends its driver. A core::AbortSignal in the call
// options would reach only the waits that the adapter and the transport race against it; the bound
// slot reaches whatever the task waits on, and costs nothing per stream item (racing every read
// against a signal would cost a parallel group per item).
//
// A handler that throws: every function run on the task's executor (the coroutine's resumptions,
// and the handlers of whatever the task starts on it: timers, sockets, Beast's intermediate steps,
// tasks it spawns there) runs inside a try. An exception that leaves one (std::bad_alloc from
// inside Asio or Beast: an operation's state, a coroutine's initiation) stops there, not on the
// runtime's thread, and calls `on_handler_failure`. What that handler was doing is lost: a
// coroutine that was resuming is destroyed without completing, an operation never completes, so
// the task may be gone or may wait for good. The owner's hook ends what the task served (tells
// its consumer, aborts the task's waits). From then on cancel() no longer emits the signal: the
// torn-down operations may have left their cancellation handlers behind.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

namespace welko::core {

class DetachedProducer {
 public:
  // Starts `task` at once; it runs until it ends or is cancelled, whether or not the handle lives.
  // `on_handler_failure` is called on the task's strand each time a handler there throws (so
  // possibly more than once), must not throw, and must not wait; it may allocate, but should not
  // count on it. Throws std::bad_alloc when the task cannot be started; nothing is kept then (the
  // task is destroyed unstarted).
  static std::shared_ptr<DetachedProducer> spawn(boost::asio::awaitable<void> task,
                                                 std::function<void()> on_handler_failure);

  // Asks the task to stop. Idempotent; callable from any thread; does not wait. Never throws (it
  // is called from destructors): when the request cannot be posted for lack of memory, nothing
  // happens, and a later call tries again.
  virtual void cancel() noexcept = 0;
  virtual ~DetachedProducer() = default;
};

}  // namespace welko::core
