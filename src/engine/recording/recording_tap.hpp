#pragma once
// RecordingTap: the part stream a recorded streamed call hands out (a call not recorded hands out
// the model's own). It passes every item of the model's stream through unchanged and records the
// call's outcome once, when it is decided: "success" at the first Finish part (finish reason and
// usage), "error" at the first Error part or error item (the error's display text), "incomplete"
// when the stream ends first, "cancelled" when the tap is dropped first, or when the task reading
// it was cancelled (its pending read then comes back as an abort error, which is the consumer's
// doing, not the call's). Reporting is finish_call then close_transport, only when a recorder is
// present. One reader at a time; the tap may move between threads; holds no lock.

#include <memory>
#include <optional>
#include <string>

#include "core/language_model.hpp"
#include "core/recorder.hpp"
#include "core/records/stream_part.hpp"

namespace welko::engine {

class RecordingTap final : public core::StreamPartStream {
 public:
  // `call_id` is empty and `recorder` null when the call is not recorded.
  RecordingTap(std::string call_id, core::StreamPartStreamPtr inner,
               std::shared_ptr<core::Recorder> recorder);
  ~RecordingTap() override;

  boost::asio::awaitable<std::optional<core::Result<core::StreamPart>>> next() override;

 private:
  void report(const core::OutcomeRecord& outcome);

  std::string call_id_;
  core::StreamPartStreamPtr inner_;
  std::shared_ptr<core::Recorder> recorder_;
  bool done_ = false;
};

}  // namespace welko::engine
