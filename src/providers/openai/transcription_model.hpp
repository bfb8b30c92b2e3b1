#pragma once
// OpenAITranscriptionModel: the Transcriber for OpenAI speech-to-text. do_generate uploads a whole
// file as a multipart form to {base_url}/audio/transcriptions; do_stream runs a live session over
// a WebSocket for the realtime models (realtime_transcription.hpp). Immutable once built; any
// number of calls may run at once from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/media_models.hpp"
#include "core/records/media_audio.hpp"
#include "providers/openai/multipart_form.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers::openai {

class OpenAITranscriptionModel final : public core::Transcriber {
 public:
  explicit OpenAITranscriptionModel(OpenAIModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return state_.settings.provider; }
  std::string_view model_id() const override { return state_.model_id; }
  // Errors: UnsupportedFunctionality for a realtime model, InvalidArgument for undecodable Base64
  // or a refused multipart text (nothing is sent), the request routine's errors unchanged,
  // JsonParse / InvalidResponseData for a reply that does not read.
  boost::asio::awaitable<core::Result<core::TranscriptionResult>> do_generate(
      const core::TranscriptionCallOptions& options) const override;
  boost::asio::awaitable<core::Result<core::TranscriptionStreamResult>> do_stream(
      core::TranscriptionStreamOptions&& options) const override;

  const OpenAIModelState& state() const { return state_; }

 private:
  OpenAIModelState state_;
};

// "gpt-realtime-whisper" or "gpt-realtime-whisper-..." (case-sensitive).
bool is_realtime_transcription_model(std::string_view model_id);
// "audio.{media type less a leading "audio/"}".
std::string transcription_file_name(std::string_view media_type);
// The shortest decimal text that reads back to `v`, never with an exponent ("1", "0.25").
std::string plain_number(double v);
// The form of a file transcription over `audio` (borrowed until the body is built).
core::Result<MultipartBody> transcription_form(std::string_view model_id,
                                               const core::TranscriptionCallOptions& options,
                                               std::string_view audio);
// The ISO 639-1 code of one of the 57 lower-case English language names, else nullopt.
std::optional<std::string> language_code(std::string_view name);
// The result from a 2xx reply body (text, segments or words, language, duration).
core::Result<core::TranscriptionResult> read_transcription_reply(std::string_view body);

}  // namespace welko::providers::openai
