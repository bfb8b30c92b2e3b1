#include "engine/generation/text_streaming.hpp"

#include "engine/generation/call_outcome.hpp"
#include "engine/generation/call_setup.hpp"
#include "engine/generation/generate_log.hpp"
#include "engine/recording/recording_tap.hpp"

namespace welko::engine {

boost::asio::awaitable<core::Result<core::DoStreamResult>> core_stream_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options) {
  PreparedCall call = prepare_call(model, std::move(prompt), std::move(options));

  std::optional<core::Result<core::DoStreamResult>> opened;
  {
    GenerateSpan span(model);
    opened.emplace(co_await model.do_stream(call.options));
  }  // the span covers only the opening of the stream

  if (!opened->ok()) {
    if (call.recording) {
      call.recording->recorder->finish_call(call.recording->call_id,
                                            outcome_from_error(opened->error()));
    }
    co_return std::move(*opened).error();
  }
  core::DoStreamResult result = std::move(*opened).value();
  // Without a recorder the tap would only pass each part through, at the cost of a coroutine
  // frame per part.
  if (call.recording) {
    result.stream =
        std::make_unique<RecordingTap>(std::move(call.recording->call_id), std::move(result.stream),
                                       std::move(call.recording->recorder));
  }
  co_return result;
}

}  // namespace welko::engine
