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
    if (!timed_out) return item;
    if (PyErr_CheckSignals() != 0) {
      receiver.cancel();
      return StreamItem(core::CoreError::aborted());
    }
  }
}

namespace detail {

bool run_until_done_checking_signals(boost::asio::io_context& ctx,
                                     boost::asio::cancellation_signal& cancel) {
  using Clock = std::chrono::steady_clock;
  bool interrupted = false;
  auto next_check = Clock::now() + kSignalCheckInterval;
  for (;;) {
    // Poll briefly before sleeping, as core::run_until_done does.
    const auto spin_until = Clock::now() + core::kBlockingSpin;
    bool ran = false;
    do {
      if (ctx.poll() > 0) {
        ran = true;
        break;
      }
      if (ctx.stopped()) return interrupted;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } while (Clock::now() < spin_until);
    if (!ran) {
      ctx.run_one_for(kSignalCheckInterval);
      if (ctx.stopped()) return interrupted;
    }
    // A busy call (a stream of handlers) is checked as often as an idle one, not more.
    const auto now = Clock::now();
    if (interrupted || now < next_check) continue;
    next_check = now + kSignalCheckInterval;
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }
}

}  // namespace detail

}  // namespace welko::python
