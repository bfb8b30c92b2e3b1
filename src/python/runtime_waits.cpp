#include "python/runtime_waits.hpp"

namespace welko::python {

namespace {

// Holds the interpreter lock released for its scope; restores it on every exit path.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace

std::optional<StreamItem> recv_stream_item_without_gil(StreamReceiver& receiver) {
  for (;;) {
    bool timed_out = false;
    std::optional<StreamItem> item;
    {
      GilRelease unlocked;
      item = receiver.recv_blocking_for(kSignalCheckInterval, timed_out);
    }
    // A wait that a signal cut short (the read on after Finish) is looked at once, whatever it
    // brought: else the handler's exception would surface in whatever the interpreter runs next.
    const bool cut_short = core::take_wait_interrupted();
    if (!timed_out && !cut_short) return item;
    if (PyErr_CheckSignals() != 0) {
      receiver.cancel();
      return StreamItem(core::CoreError::aborted());
    }
    if (!timed_out) return item;
  }
}

namespace detail {

bool run_until_done_checking_signals(boost::asio::io_context& ctx,
                                     boost::asio::cancellation_signal& cancel) {
  core::BlockingContextScope scope(ctx);
  bool interrupted = false;
  for (;;) {
    // Sleeps inside the context between handlers; wakes at least every interval to look at the
    // interpreter's pending signals.
    ctx.run_for(kSignalCheckInterval);
    if (ctx.stopped()) {
      // A wait that a signal cut short (core::note_wait_interrupted) is looked at even when the
      // work is done: the call then raises the handler's exception, not the code after it.
      if (!core::take_wait_interrupted() || interrupted) return interrupted;
      return PyErr_CheckSignals() != 0;
    }
    if (interrupted) continue;  // the cancelled work is unwinding: run it to its end
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }
}

}  // namespace detail

}  // namespace welko::python
