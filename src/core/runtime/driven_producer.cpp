#include "core/runtime/driven_producer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "core/runtime/block_on.hpp"
#include "core/runtime/drive_pauses.hpp"

namespace welko::core {

std::unique_ptr<DrivenProducer> DrivenProducer::start(boost::asio::awaitable<void> task) {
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
    BlockingContextScope scope(st->ctx);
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
    BlockingContextScope scope(st.ctx);
    if (st.pauses != nullptr) st.pauses->resume(Clock::now());
    st.ctx.poll();
  }
  cancel_and_drain();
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

void DrivenProducer::cancel_and_drain() {
  State& st = *state_;
  if (!st.cancelled) {
    st.cancelled = true;
    // Nobody else runs the context, so the signal is emitted right here (its handlers post their
    // completions to the context, which the loop below runs).
    if (!st.done) st.signal.emit(boost::asio::cancellation_type::all);
  }
  BlockingContextScope scope(st.ctx);
  if (st.pauses != nullptr) st.pauses->resume(Clock::now());
  const Clock::time_point until = Clock::now() + kDrainLimit;
  while (!st.ctx.stopped() && Clock::now() < until) st.ctx.run_one_until(until);
}

}  // namespace welko::core
