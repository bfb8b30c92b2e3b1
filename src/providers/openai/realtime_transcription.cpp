#include "providers/openai/transcription_model.hpp"

namespace welko::providers::openai {

boost::asio::awaitable<core::Result<core::TranscriptionStreamResult>>
OpenAITranscriptionModel::do_stream(core::TranscriptionStreamOptions&& options) const {
  core::TranscriptionStreamOptions owned = std::move(options);
  if (!is_realtime_transcription_model(state_.model_id)) {
    co_return core::CoreError::unsupported_functionality(
        "streaming transcription is not supported by `" + state_.model_id +
        "` (realtime models such as gpt-realtime-whisper only)");
  }
  co_return core::CoreError::unsupported_functionality("live transcription is not available");
}

}  // namespace welko::providers::openai
