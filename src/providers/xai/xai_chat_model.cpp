/*
 * Runs the xAI chat calls. Each call builds the request body, posts it to
 * {base_url}/chat/completions with bearer-auth and JSON headers, and hands the reply to the
 * response or stream mappers. The generate path sends once under the settings' retry config and
 * the call's timeout, then maps the whole JSON reply. The stream path sends, rejects a JSON reply
 * where a stream was asked, and decodes server-sent events. It reads the first event itself so
 * that an error there fails the call rather than the stream. Both paths move the body they sent
 * into their result.
 */
#include "providers/xai/xai_chat_model.hpp"

#include "core/json/json_reader.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/text/utf8.hpp"
#include "providers/call_request.hpp"
#include "providers/openai_compatible/openai_provider_record.hpp"
#include "providers/xai/xai_body.hpp"
#include "providers/xai/xai_response.hpp"
#include "providers/xai/xai_stream.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::xai {
namespace {

// The body is taken by reference because the same value is later returned as the call's
// request_body.
transport::HttpRequest chat_request(const XaiChatModel& model, const core::CallOptions& options,
                                    const core::JsonValue& body) {
  return json_post_request(
      model.settings().base_url + "/chat/completions",
      xai_request_headers(xai_auth_headers(model.settings().api_key, options.headers)), body,
      options);
}

// A substring match, so "application/json; charset=utf-8" counts too; a reply with no content-type
// header is treated as a stream.
bool is_json_reply(const transport::HeaderMap& headers) {
  auto it = headers.find("content-type");
  return it != headers.end() && it->second.find("application/json") != std::string::npos;
}

// The error that a JSON reply to a streamed request stands for. A failed read of that reply is
// reported as such: parsing a body with a hole would hide an abort or a time-out behind JsonParse.
boost::asio::awaitable<core::CoreError> json_reply_error(transport::HttpStreamResponse& response) {
  std::string body;
  // The whole body is collected first; the first failed chunk ends the read and its own error is
  // returned unchanged.
  while (auto chunk = co_await response.body->next()) {
    if (!chunk->ok()) co_return std::move(*chunk).error();
    body += **chunk;
  }
  auto parsed = core::json::parse_value(body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  // A reply that parses but has no string "error" member falls through to InvalidResponseData
  // below.
  if (auto e = xai_error_reply(*parsed, response.status, core::utf8_lossy(body))) {
    co_return std::move(*e);
  }
  co_return core::CoreError::invalid_response_data(
      "expected SSE stream but got JSON response without an error object");
}

}  // namespace

boost::asio::awaitable<core::Result<core::DoGenerateResult>> xai_chat_generate(
    const XaiChatModel& model, const core::CallOptions& options) {
  // With false, the body carries no "stream" or "stream_options" members.
  auto body = build_xai_chat_body(model.model_id(), options, false);
  if (!body.ok()) co_return std::move(body).error();
  // The body is moved out before sending so it can be returned with the result; the warnings stay
  // in body and are moved later.
  core::JsonValue request_body = std::move(body->body);
  auto response = co_await transport::send_json_with_timeout(
      chat_request(model, options, request_body), model.settings().retry,
      transport::kOpenAiErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();
  // The mapper parses the reply and checks it for an error object itself.
  co_return map_xai_chat_response(response->body, response->status, std::move(body->warnings),
                                  std::move(request_body), std::move(response->headers));
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> xai_chat_stream(
    const XaiChatModel& model, const core::CallOptions& options) {
  auto body = build_xai_chat_body(model.model_id(), options, true);
  if (!body.ok()) co_return std::move(body).error();
  core::JsonValue request_body = std::move(body->body);
  auto response = co_await transport::send_streaming(chat_request(model, options, request_body),
                                                     model.settings().retry,
                                                     transport::kOpenAiErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();
  // Checked before any SSE decoding, so a JSON error reply never reaches the event stream.
  if (is_json_reply(response->headers)) co_return co_await json_reply_error(*response);

  auto decoder = std::make_unique<transport::SseDecoder>(std::move(response->body),
                                                         transport::kMaxSseFrameBytes);
  // The first item is handed on to the event stream below, so reading it here loses nothing.
  std::optional<transport::SseItem> first = co_await decoder->next();
  // An error reported as the very first event fails the call itself rather than the stream.
  if (first) {
    if (const auto* event = std::get_if<transport::SseEvent>(&*first)) {
      // A first item that is not an event, or whose data is not valid JSON, is not an error here;
      // it is passed to the stream as is.
      if (auto parsed = core::json::parse_value(event->data); parsed.ok()) {
        if (auto e = xai_error_reply(*parsed, response->status, event->data)) {
          co_return std::move(*e);
        }
      }
    }
  }

  const core::JsonValue* messages = request_body.get_object().if_contains("messages");
  // The request's messages are copied for the event stream, and a missing array becomes an empty
  // one.
  core::JsonValue request_messages = messages ? *messages : core::JsonValue(boost::json::array());
  core::DoStreamResult out;
  out.stream = xai_chat_stream_events(std::move(decoder), std::move(first),
                                      std::move(body->warnings), std::move(request_messages));
  out.request_body = std::move(request_body);
  out.response_headers = std::move(response->headers);
  co_return out;
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> XaiChatModel::do_generate(
    const core::CallOptions& options) const {
  // Returns the coroutine of xai_chat_generate unstarted, so the model and options must outlive
  // the awaited call.
  return xai_chat_generate(*this, options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> XaiChatModel::do_stream(
    const core::CallOptions& options) const {
  return xai_chat_stream(*this, options);
}

core::ProviderRecord XaiChatModel::provider_record() const {
  return build_openai_provider_record(kXaiProviderId, model_id_, settings_);
}

std::shared_ptr<core::LanguageModel> xai_chat_model_new(const OpenAISettings& settings,
                                                        std::string_view model_id) {
  return std::make_shared<XaiChatModel>(std::string(model_id), openai_settings_clone(settings));
}

OpenAISettings xai_settings(std::string api_key, std::optional<std::string_view> base_url) {
  OpenAISettings settings =
      openai_settings_with_base_url(openai_settings_new(std::move(api_key)), kXaiDefaultBaseUrl);
  // The xAI endpoint is always set first, so a base_url given here replaces it.
  if (base_url) settings = openai_settings_with_base_url(std::move(settings), *base_url);
  return settings;
}

}  // namespace welko::providers::xai
