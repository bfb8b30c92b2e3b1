#include "core/runtime/driven_producer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "core/runtime/block_on.hpp"
#include "core/runtime/drive_pauses.hpp"
#include "core/runtime/external_work.hpp"
#include "core/runtime/handler_reserve.hpp"

namespace welko::core {

std::unique_ptr<DrivenProducer> DrivenProducer::start(boost::asio::awaitable<void> task) {
  replenish_handler_reserve();
  std::unique_ptr<DrivenProducer> p(new DrivenProducer());
  State* st = p->state_.get();
  // The completion runs on the state's own context, so `st` is alive whenever it runs; a task
  // still pending when the context is destroyed is destroyed without it. An exception escaping the
  // task (a bug, or bad_alloc) ends it like a return: its sender closes the channel.
  boost::asio::co_spawn(st->ctx, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            st->signal.slot(), [st](std::exception_ptr) { st->done = true; }));
  // Made before the task runs, so that the task finds it (drive_pauses.hpp).
  st->pauses = &boost::asio::use_service<DrivePauses>(st->ctx);
  // Whatever is ready runs now: the task builds its request and, on a kept-alive connection,
  // sends it, so the server starts on it while the caller still prepares to read.
  {
    BlockingContextScope scope(st->ctx, /*may_wait=*/false);
    st->ctx.poll();
  }
  // From here on the context runs only while its consumer waits: the time between is the
  // consumer's, never a peer's silence.
  st->pauses->pause(Clock::now());
  return p;
}

DrivenProducer::~DrivenProducer() {
  State& st = *state_;
  if (!st.done && !st.cancelled) {
    // What has arrived already is run first, without waiting: a consumer that stops reading after
    // the last part leaves the end of the body (say) unread, and reading it ends the task as it
    // would have ended, its connection kept for the next call. The consumer is gone, so a send the
    // task tries fails and it stops there.
    BlockingContextScope scope(st.ctx, /*may_wait=*/false);
    if (st.pauses != nullptr) st.pauses->resume(Clock::now());
    run_ready(st);
  }
  cancel_and_drain();
  // The context goes with the state (now, or when a drive that holds it returns), with whatever
  // waits in it: unless another thread still holds work on it (a transfer of the transport
  // thread's that could not be told of the cancellation), which would post into freed memory.
  // Then the state is kept alive for good, its context never run again.
  if (!may_destroy(st.ctx)) {
    st.kept_alive = state_;
    keep_for_good(&st);
  }
}

void DrivenProducer::run_ready(State& st) noexcept {
  const Clock::time_point until = Clock::now() + kDrainLimit;
  while (!st.ctx.stopped() && Clock::now() < until) {
    try {
      if (st.ctx.poll() == 0) return;
    } catch (...) {
      // A handler ran out of memory (Asio allocates to resume a coroutine or to post): its work
      // is lost, the context goes on with the rest, and what can no longer finish is destroyed
      // with the context.
    }
  }
}

bool DrivenProducer::drive_until(const std::function<bool()>& ready, Clock::time_point deadline) {
  // `ready()` may destroy this producer: from here on only the held state is used, never a
  // member, and the hold is released last (after the scope and the pause below).
  const std::shared_ptr<State> hold = state_;
  State& st = *hold;
  BlockingContextScope scope(st.ctx);
  if (st.pauses != nullptr) st.pauses->resume(Clock::now());
  // Every return ends this drive: the consumer's pause begins.
  struct PauseOnReturn {
    DrivePauses* pauses;
    ~PauseOnReturn() {
      if (pauses != nullptr) pauses->pause(Clock::now());
    }
  } pause_on_return{st.pauses};
  for (;;) {
    if (ready()) return true;
    // Out of work: the task has ended, or waits for something no handler will ever complete.
    if (st.done || st.ctx.stopped()) return true;
    // Sleeps in the reactor until a handler is ready or the deadline passes; 0 means one of the
    // two ends (the deadline, or no work left).
    if (st.ctx.run_one_until(deadline) == 0) {
      if (ready()) return true;
      return st.ctx.stopped();
    }
  }
}

void DrivenProducer::cancel_and_drain() noexcept {
  State& st = *state_;
  BlockingContextScope scope(st.ctx, /*may_wait=*/false);
  if (!st.cancelled) {
    st.cancelled = true;
    // Nobody else runs the context, so the signal is emitted right here (its handlers post their
    // completions to the context, which run_ready runs). Asio's co_spawn posts the cancellation
    // on to the task's executor: with no memory for that, the task is not told, and the
    // destruction of the context ends it instead.
    if (!st.done) {
      try {
        st.signal.emit(boost::asio::cancellation_type::all);
      } catch (...) {
      }
    }
  }
  if (st.pauses != nullptr) st.pauses->resume(Clock::now());
  // A cancelled task completes its waits on this context at once: what is ready is run.
  run_ready(st);
  // What is still pending then is either a completion that another thread holds and is about to
  // post (a transfer of the shared transport thread: its work guard keeps the context from
  // stopping, and the context must outlive the post) or a wait on a peer or a timer (a transfer
  // whose cancellation could not be queued, its socket still watched), which must not hold the
  // consumer. The first comes within moments, so the context runs for a short grace, then goes
  // with whatever is left.
  run_settling(st.ctx, Clock::now() + kSettleGrace);
}

}  // namespace welko::core
