#pragma once
// The set-up every text operation of the engine shares, before the model is called: call
// preparation, the recorder hooks and the session hooks. Nothing here can fail; the model is
// always called afterwards, and judging the prompt and options is its business.

#include <memory>
#include <optional>
#include <string>

#include "core/language_model.hpp"
#include "core/recorder.hpp"
#include "core/records/call_options.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"

namespace welko::engine {

// The engine's own copy of a recorded call's (call id, recorder) pair; the same pair rides in the
// CallOptions as their RecordingContext for the transport.
struct RecordingHandle {
  std::string call_id;
  std::shared_ptr<core::Recorder> recorder;
};

struct PreparedCall {
  core::CallOptions options;
  std::optional<RecordingHandle> recording;  // present only when a recorder was installed
};

// Prepares one call of `model`:
// 1. the CallOptions (instructions become the leading system message);
// 2. when a recorder is installed (read once): a new call id and RecordingContext in the options,
//    then begin_call, set_provider_record (with the model's record) and close_transport, in order;
// 3. the session: resolved from the `session_id` option (or the inferer); only when a session
//    store is installed is the call registered and, when recording, attach_session called.
// Waits for nothing; takes only the short locks of the slots, the recorder and the store.
// Consumes `prompt` and `options` (by reference, so that they are not moved once more on the way).
PreparedCall prepare_call(const core::LanguageModel& model, core::ModelPrompt&& prompt,
                          core::GenerateTextOptions&& options);

}  // namespace welko::engine
