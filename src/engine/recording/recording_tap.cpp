#include "engine/recording/recording_tap.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/generation/call_outcome.hpp"

namespace welko::engine {

RecordingTap::RecordingTap(std::string call_id, core::StreamPartStreamPtr inner,
                           std::shared_ptr<core::Recorder> recorder)
    : call_id_(std::move(call_id)), inner_(std::move(inner)), recorder_(std::move(recorder)) {}

RecordingTap::~RecordingTap() {
  if (done_) return;
  // A recorder may throw for lack of memory (the ring's assembly on this thread); a destructor
  // must not, so the outcome goes unreported and the record stays unfinished.
  try {
    report(outcome_with_status(core::OutcomeStatus::Cancelled));
  } catch (...) {
  }
}

void RecordingTap::report(const core::OutcomeRecord& outcome) {
  done_ = true;
  if (!recorder_) return;
  recorder_->finish_call(call_id_, outcome);
  recorder_->close_transport(call_id_);
}

boost::asio::awaitable<std::optional<core::Result<core::StreamPart>>> RecordingTap::next() {
  std::optional<core::Result<core::StreamPart>> item = co_await inner_->next();
  if (done_) co_return item;
  const bool finish =
      item && item->ok() && std::holds_alternative<core::StreamPart::Finish>(item->value().value);
  if (!finish) {
    // The consuming task was cancelled (a Python iterator dropped mid-stream): the read it was
    // waiting on comes back as an abort error, but the call was dropped by its consumer.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      report(outcome_with_status(core::OutcomeStatus::Cancelled));
      co_return item;
    }
  }
  if (!item) {
    report(outcome_with_status(core::OutcomeStatus::Incomplete));
  } else if (!item->ok()) {
    report(outcome_from_error(item->error()));
  } else if (const auto* finish = std::get_if<core::StreamPart::Finish>(&item->value().value)) {
    report(outcome_from_finish(finish->finish_reason, finish->usage));
  } else if (const auto* error = std::get_if<core::StreamPart::Error>(&item->value().value)) {
    report(outcome_from_error(error->error));
  }
  co_return item;
}

}  // namespace welko::engine
