/*
 * Generates speech with one JSON POST to "{base_url}/audio/speech". speech_body maps the call
 * options to the request body and gathers warnings for options it cannot honour. do_generate sends
 * the body with the settings' retries and returns the whole response body as binary audio,
 * together with the response headers.
 */
#include "providers/openai/speech_model.hpp"

#include "providers/openai/media_common.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::openai {

namespace {

// The accepted response formats; any other requested format falls back to mp3 with a warning.
constexpr std::string_view kFormats[] = {"mp3", "aac", "wav", "pcm", "opus", "flac"};

}  // namespace

boost::json::object speech_body(std::string_view model_id, const core::SpeechCallOptions& options,
                                std::vector<core::Warning>& warnings) {
  // With no requested format, mp3 is used; with no voice, "alloy".
  const std::string format = options.output_format.value_or("mp3");
  boost::json::object body;
  body["model"] = model_id;
  body["input"] = options.text;
  body["voice"] = options.voice.value_or("alloy");
  // Preset to mp3 so that an unsupported format still leaves a valid value; it is overwritten
  // below when the format is accepted. Example: "ogg" gives a warning and "mp3", while "wav" gives
  // "wav".
  body["response_format"] = "mp3";
  if (options.speed) body["speed"] = *options.speed;
  if (options.instructions) body["instructions"] = *options.instructions;
  bool accepted = false;
  for (auto f : kFormats) accepted = accepted || f == format;
  if (accepted) {
    body["response_format"] = format;
  } else {
    warnings.push_back(core::Warning::unsupported(
        "outputFormat", "Unsupported output format: " + format + ". Using mp3 instead."));
  }
  // The language is never sent; its presence only adds a warning.
  if (options.language) {
    warnings.push_back(core::Warning::unsupported(
        "language",
        "OpenAI speech models do not support language selection. Language parameter \"" +
            *options.language + "\" was ignored."));
  }
  return body;
}

boost::asio::awaitable<core::Result<core::SpeechResult>> OpenAISpeechModel::do_generate(
    const core::SpeechCallOptions& options) const {
  core::SpeechResult result;
  // Warnings are gathered straight into the result, so they come back with the audio.
  boost::json::value body(speech_body(state_.model_id, options, result.warnings));
  result.request = core::SpeechResult::Request{body};
  // Built outside the co_await expression (g++ 12 and temporaries with destructors there).
  transport::HttpRequest request =
      media_post(state_.settings.base_url + "/audio/speech",
                 header_list(openai_request_headers(state_.settings, options.headers)),
                 transport::JsonBody{std::move(body)}, options.abort_signal);
  auto response = co_await transport::send_json(std::move(request), state_.settings.retry,
                                                transport::kOpenAiErrorPaths);
  if (!response.ok()) co_return response.error();
  // The whole response body becomes the audio bytes.
  result.audio.value =
      core::BinaryData::Binary{core::Bytes(response->body.begin(), response->body.end())};
  result.response.timestamp = now_rfc3339();
  result.response.model_id = state_.model_id;
  result.response.headers = std::move(response->headers);
  co_return result;
}

}  // namespace welko::providers::openai
