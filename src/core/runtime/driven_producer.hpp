#pragma once
// A producer task that runs only while its consumer waits for it: the task lives on an io_context
// of its own, and the consumer's thread runs that context whenever it wants an item and none is
// buffered (drive_until). Nothing else ever runs it.
//
// Why: a stream handed from the transport thread to a runtime worker and on to the consumer costs
// three thread wake-ups per event (socket → transport thread → worker → consumer). Driven by its
// consumer, a stream costs one: the consumer's thread sleeps in the context's reactor on the
// stream's own socket (the transport drives a transfer started on a blocking context on that
// context, see block_on.hpp) and decodes what arrives itself. Streams on many threads scale with
// the threads, since each thread decodes its own.
//
// Consequences, by design:
// - Pull, not push: while the consumer does not ask, nothing is read; the server is held back by
//   TCP flow control, so a paused consumer holds no growing buffer. The time between drives is
//   the consumer's, kept as the context's DrivePauses (drive_pauses.hpp), so that the stream's
//   chunk and first-chunk time-outs leave it out: a consumer's pause never times a stream out.
// - The task starts at once (start() runs whatever is ready without waiting: on a kept-alive
//   connection the request leaves before start returns); the rest happens in drive_until.
// - Work the task hands to other threads (the runtime pool) completes by a post to this context;
//   that post wakes a driving consumer, or waits for the next drive.
//
// Threads: one thread at a time may drive (the consumer holds exclusive access); the context is
// then that thread's blocking context (core::blocking_context). cancel_and_drain and the
// destructor run the context on the calling thread, so they too must not race a drive.
//
// Lifetime: `ready()` may destroy the producer (a consumer that sees the end releases it at
// once). The context, its services and the task's flags live in a block of their own that a
// drive holds until it returns, so the drive's last steps never touch freed memory; the
// destructor drains the task as usual and the context goes with the drive's hold.
//
// Costs: one io_context per stream, whose reactor (an epoll, an eventfd and a timerfd) is made
// only once the stream waits on its socket or a timer (a short reply that is in at once waits on
// neither), and in the transport a libcurl engine per stream, which keeps its connections and, once
// the stream's context is gone, serves the next stream of the thread that ended it (DNS and TLS
// caches are process-wide).
//
// Fork: a forked child must neither drive nor destroy the parent's producer (its context shares
// its reactor with the parent); leak it (the Python iterator does).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace welko::core {

class DrivePauses;

class DrivenProducer {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the producer and its context; the task is spawned on that context and run as far as it
  // goes without waiting (start). Never throws but for bad_alloc.
  static std::unique_ptr<DrivenProducer> start(boost::asio::awaitable<void> task);

  // Runs whatever is ready without waiting, then cancels the task and drains it (cancel_and_drain:
  // the task unwinds, its transfers are dropped, their connections closed); then destroys the
  // context, and whatever is left with it: a task that the cancellation could not reach (memory
  // ran out on the way) goes with its frames, and its transfer with the context's engine. Never
  // waits for a peer or a time-out, and never throws.
  ~DrivenProducer();

  DrivenProducer(const DrivenProducer&) = delete;
  DrivenProducer& operator=(const DrivenProducer&) = delete;

  // Runs the task on the calling thread until `ready()` holds, the task has ended, or `deadline`
  // passes; sleeps in the context's reactor between handlers (no busy poll). `ready` is tested
  // before the first handler and after each one. True when `ready()` holds or the task ended;
  // false on the deadline. A handler that throws (std::bad_alloc out of Asio's own machinery)
  // ends the drive with its exception; what that handler was to do is lost, so the task may never
  // finish: the caller gives the producer up (destroys it).
  bool drive_until(const std::function<bool()>& ready, Clock::time_point deadline);

  // Whether the task has ended (returned, failed or unwound after a cancellation).
  bool finished() const { return state_->done; }

  // Asks the task to stop (the cancellation reaches whatever it waits on, see
  // detached_producer.hpp) and runs what that made ready: an unwinding task waits for nothing but
  // its own context. Should work remain, it waits at most kSettleGrace for completions that
  // another thread is posting, never for a peer or a time-out. Idempotent; never throws. Should
  // the cancellation not reach the task (Asio allocates to deliver it), the task stays as it is,
  // and the destructor's destruction of the context ends it.
  void cancel_and_drain() noexcept;

  // Bounds the handlers a drain runs in a row (a peer that keeps sending while the task unwinds):
  // a drain stops running what is ready once this much time has gone by.
  static constexpr std::chrono::seconds kDrainLimit{2};
  // How long a drain waits for a completion another thread holds for the context (far past a
  // hand-over, which takes microseconds; short enough not to be felt by the consumer). Only a
  // task that could not be stopped, or a transfer of the shared transport thread, waits at all.
  static constexpr std::chrono::milliseconds kSettleGrace{100};

 private:
  // What a drive touches: owned by the producer and, while one runs, by the drive as well.
  // The signal is declared before the context, so that it outlives the task's frames, which the
  // context's destruction may destroy still holding its slot.
  struct State {
    boost::asio::cancellation_signal signal;
    boost::asio::io_context ctx{1};
    DrivePauses* pauses = nullptr;  // the context's service, made by start()
    bool done = false;
    bool cancelled = false;
    // Set to the state itself when the producer goes while another thread still holds work on
    // the context (external_work.hpp): the state, and the context in it, are then never freed.
    std::shared_ptr<State> kept_alive;
  };

  // Runs every handler that is ready, and what those make ready, without waiting; a handler that
  // throws is dropped and the run goes on. Stops when nothing is ready, the context has run out
  // of work, or kDrainLimit has passed.
  static void run_ready(State& st) noexcept;

  DrivenProducer() : state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state_;
};

}  // namespace welko::core
