#pragma once
// Text streaming: one streamed call of one LanguageModel with the same set-up as a generate call,
// handing back the model's stream wrapped in a RecordingTap.

#include <boost/asio/awaitable.hpp>

#include "core/language_model.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"
#include "core/result.hpp"

namespace welko::engine {

// Sets the call up (call_setup.hpp), calls do_stream inside the span "generate" (closed once the
// stream is open) and returns the model's DoStreamResult with its stream replaced by a
// RecordingTap (also when nothing is recorded). Completes as soon as the stream is open; parts are
// read afterwards by the caller, on any thread. No "generate_end" event is logged for a stream.
// Errors: the model's own CoreError from do_stream, unchanged, after its outcome was recorded.
// `model` must outlive the operation and the returned stream.
boost::asio::awaitable<core::Result<core::DoStreamResult>> core_stream_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options);

}  // namespace welko::engine
