#pragma once
// OpenAISpeechModel: the SpeechGenerator for POST {base_url}/audio/speech. Immutable once built;
// any number of calls may run at once from any thread. do_generate borrows the model and the
// options until it completes.

#include <string_view>
#include <vector>

#include "core/media_models.hpp"
#include "core/records/media_audio.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers::openai {

class OpenAISpeechModel final : public core::SpeechGenerator {
 public:
  explicit OpenAISpeechModel(OpenAIModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return state_.settings.provider; }
  std::string_view model_id() const override { return state_.model_id; }
  // The 2xx body is the audio, byte for byte and never parsed. An unaccepted output format and a
  // language are warnings. Errors: the request routine's, unchanged.
  boost::asio::awaitable<core::Result<core::SpeechResult>> do_generate(
      const core::SpeechCallOptions& options) const override;

 private:
  OpenAIModelState state_;
};

// The request body and the warnings it gives rise to.
boost::json::object speech_body(std::string_view model_id, const core::SpeechCallOptions& options,
                                std::vector<core::Warning>& warnings);

}  // namespace welko::providers::openai
