#include "providers/mistral/mistral_chat_model.hpp"

#include "core/json/json_reader.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/call_request.hpp"
#include "providers/mistral/mistral_body.hpp"
#include "providers/mistral/mistral_response.hpp"
#include "providers/mistral/mistral_stream.hpp"
#include "providers/openai/chat_call.hpp"
#include "transport/http/base_url.hpp"
#include "transport/request/api_error.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::mistral {

MistralSettings mistral_settings_new(std::string api_key) {
  MistralSettings settings;
  settings.api_key = std::move(api_key);
  return settings;
}

MistralSettings mistral_settings_with_base_url(MistralSettings settings,
                                               std::string_view base_url) {
  settings.base_url = transport::normalize_base_url(base_url);
  return settings;
}

namespace {

transport::HttpRequest chat_request(std::string url, std::string_view api_key,
                                    const core::CallOptions& options, const core::JsonValue& body) {
  transport::HeaderList headers;
  for (auto& [name, value] : mistral_request_headers(api_key, options.headers)) {
    headers.emplace_back(name, std::move(value));
  }
  return json_post_request(std::move(url), std::move(headers), body, options);
}

}  // namespace

boost::asio::awaitable<core::Result<core::DoGenerateResult>> mistral_chat_generate(
    const MistralChatModel& model, const core::CallOptions& options) {
  core::JsonValue body = build_mistral_chat_body(model.model_id(), options, false);
  auto response = co_await transport::send_json_with_timeout(
      chat_request(model.base_url() + "/chat/completions", model.api_key(), options, body),
      call_retry_config(model.retry_config(), options), transport::kMistralErrorPaths,
      options.timeout);
  if (!response.ok()) co_return std::move(response).error();
  co_return map_mistral_chat_response(response->body, std::move(body),
                                      std::move(response->headers));
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> mistral_chat_stream(
    const MistralChatModel& model, const core::CallOptions& options) {
  core::JsonValue body = build_mistral_chat_body(model.model_id(), options, true);
  auto response = co_await transport::send_streaming(
      chat_request(model.base_url() + "/chat/completions", model.api_key(), options, body),
      call_retry_config(model.retry_config(), options), transport::kMistralErrorPaths,
      options.timeout);
  if (!response.ok()) co_return std::move(response).error();

  auto decoder = std::make_unique<transport::SseDecoder>(std::move(response->body),
                                                         transport::kMaxSseFrameBytes);
  std::optional<transport::SseItem> first = co_await decoder->next();
  if (auto error = openai::first_event_error(first)) co_return std::move(*error);

  core::DoStreamResult out;
  out.stream = mistral_chat_stream_events(std::move(decoder), std::move(first));
  out.request_body = std::move(body);
  out.response_headers = std::move(response->headers);
  co_return out;
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> MistralChatModel::do_generate(
    const core::CallOptions& options) const {
  return mistral_chat_generate(*this, options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> MistralChatModel::do_stream(
    const core::CallOptions& options) const {
  return mistral_chat_stream(*this, options);
}

core::ProviderRecord MistralChatModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = "mistral";
  record.model_id = model_id_;
  record.base_url = base_url_;
  record.api_key_source = api_key_env_ ? *api_key_env_ : std::string("explicit");
  return record;
}

std::shared_ptr<core::LanguageModel> mistral_chat_model_new(const MistralSettings& settings,
                                                            std::string_view model_id) {
  return std::make_shared<MistralChatModel>(std::string(model_id), settings);
}

}  // namespace welko::providers::mistral
