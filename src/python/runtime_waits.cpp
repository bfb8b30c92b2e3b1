#include "python/runtime_waits.hpp"

namespace welko::python {

namespace {

// The signal check of a wait inside the run (core::signal_check_raised), lock held. An exception
// already set (a handler raised earlier in this run) ends the wait as one raised now would: a
// handler must not run with it pending.
bool check_signals_locked(void* /*unused*/) noexcept {
  return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
}
constexpr core::SignalCheck kLockedSignalCheck{&check_signals_locked, nullptr};

// Holds the interpreter lock released for its scope; restores it on every exit path.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // The signal check of a wait inside this scope: the lock is taken back for the check only (a
  // handler runs Python code), and released again whatever the handler did; its exception stays
  // set on this thread. `self` is the GilRelease.
  static bool check_signals(void* self) noexcept {
    auto* release = static_cast<GilRelease*>(self);
    PyEval_RestoreThread(release->state_);
    const bool raised = check_signals_locked(nullptr);
    release->state_ = PyEval_SaveThread();
    return raised;
  }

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
      const core::SignalCheck check{&GilRelease::check_signals, &unlocked};
      core::SignalCheckScope checking(check);
      item = receiver.recv_blocking_for(kSignalCheckInterval, timed_out);
    }
    // A handler that raised inside the wait (the read on after Finish) ends the stream with its
    // exception, whatever the wait brought: else the exception would surface in whatever the
    // interpreter runs next.
    if (core::take_wait_interrupted() || (timed_out && PyErr_CheckSignals() != 0)) {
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
  core::SignalCheckScope checking(kLockedSignalCheck);
  bool interrupted = false;
  for (;;) {
    // Sleeps inside the context between handlers; wakes at least every interval to look at the
    // interpreter's pending signals.
    ctx.run_for(kSignalCheckInterval);
    // A handler that raised inside a wait of the run (core::signal_check_raised) is looked at even
    // when the work is done: the call then raises its exception, not the code after it. The mark
    // is taken in any case, so that it does not outlive this call.
    if (core::take_wait_interrupted() && !interrupted) {
      interrupted = true;
      if (!ctx.stopped()) cancel.emit(boost::asio::cancellation_type::terminal);
    }
    if (ctx.stopped()) return interrupted;
    if (interrupted) continue;  // the cancelled work is unwinding: run it to its end
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }
}

}  // namespace detail

}  // namespace welko::python
