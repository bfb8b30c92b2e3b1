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

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace welko::core {

class DetachedProducer {
 public:
  // Starts `task` at once; it runs until it ends or is cancelled, whether or not the handle lives.
  static std::shared_ptr<DetachedProducer> spawn(boost::asio::awaitable<void> task);

  // Asks the task to stop. Idempotent; callable from any thread; does not wait.
  virtual void cancel() = 0;
  virtual ~DetachedProducer() = default;
};

}  // namespace welko::core
