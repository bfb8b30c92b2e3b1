#include "engine/generation/call_setup.hpp"

#include "engine/generation/call_outcome.hpp"
#include "engine/generation/call_preparation.hpp"
#include "engine/recording/recorder_slot.hpp"
#include "engine/recording/session_store.hpp"

namespace welko::engine {

PreparedCall prepare_call(const core::LanguageModel& model, core::ModelPrompt&& prompt,
                          core::GenerateTextOptions&& options) {
  auto [messages, instructions] =
      normalize_prompt(std::move(prompt), std::move(options.instructions));
  options.instructions.reset();
  // The normalised messages are not needed afterwards: their contents move into the prompt.
  PreparedCall call{
      build_call_options(std::move(options), build_call_prompt(std::move(messages), instructions)),
      std::nullopt};

  if (auto recorder = current_recorder()) {
    std::string call_id = new_call_id();
    call.options.call_id = call_id;
    call.options.recording = core::RecordingContext{call_id, recorder};
    recorder->begin_call(call_id, call.options, model.provider_id(), model.model_id());
    recorder->set_provider_record(call_id, model.provider_record());
    // Closed here, before the model runs, so the final-recording rule never waits for the
    // transport; the transport's own later close_transport finds the flag already set.
    recorder->close_transport(call_id);
    call.recording = RecordingHandle{std::move(call_id), std::move(recorder)};
  }

  auto session = resolve_session_id(call.options.session_id, call.options.prompt);
  if (session) {
    if (auto store = current_session_store()) {
      std::optional<std::string_view> call_id;
      if (call.recording) call_id = call.recording->call_id;
      const SessionCallEntry entry =
          register_session_call(*store, session->session_id, call_id, session->inferred);
      if (call.recording) {
        call.recording->recorder->attach_session(call.recording->call_id, session->session_id,
                                                 entry.step);
      }
    }
  }
  return call;
}

}  // namespace welko::engine
