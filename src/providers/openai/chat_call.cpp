/*
 * Sends one chat-completions request and turns the answer into a generate result or a stream
 * result. Both senders move the body into a shared value, build the POST with chat_request, and
 * await the transport routine. On success they take that same body back as the result's record of
 * what was sent. The stream sender also reads the first server-sent item before returning, so an
 * error reported as that first event fails the call instead of reaching the part stream.
 */
#include "providers/openai/chat_call.hpp"

#include "core/json/json_reader.hpp"
#include "providers/openai/chat_response.hpp"
#include "providers/openai/chat_stream.hpp"
#include "transport/request/api_error.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::openai {
namespace {

// The request shares `body` with the caller, who takes it back for the result once the request
// routine is done with it (take_json_body): the body is never copied on the way.
transport::HttpRequest chat_request(std::string url, transport::HeaderList headers,
                                    std::shared_ptr<const core::JsonValue> body,
                                    const core::CallOptions& options) {
  // The call id, recording context and abort signal are copied from the options so the transport
  // can tag, record and cancel this one request.
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = transport::JsonBody(std::move(body));
  request.call_id = options.call_id;
  request.recording = options.recording;
  request.abort = options.abort_signal;
  return request;
}

}  // namespace

transport::RetryConfig call_retry(const transport::RetryConfig& base,
                                  const core::CallOptions& options) {
  // Only max_retries can be overridden, and a set option always wins, even zero: for example, base
  // 2 with the option set to 0 gives 0, and the option unset keeps 2.
  transport::RetryConfig retry = base;
  if (options.max_retries) retry.max_retries = *options.max_retries;
  return retry;
}

std::optional<core::CoreError> first_event_error(const std::optional<transport::SseItem>& first) {
  // An empty stream (no first item) and a first item that is not an event both let the call
  // succeed.
  if (!first) return std::nullopt;
  const auto* event = std::get_if<transport::SseEvent>(&*first);
  if (event == nullptr) return std::nullopt;
  // Data that is not valid JSON, or that is JSON but not an object, is not an error here; the item
  // is passed on unchanged as the stream's first.
  auto parsed = core::json::parse_value(event->data);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const core::JsonValue* e = parsed->get_object().if_contains("error");
  if (e == nullptr) return std::nullopt;
  return transport::parse_error_object(*e);
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> send_openai_chat_generate(
    std::string url, transport::HeaderList headers, ChatBody body, transport::RetryConfig retry,
    const core::CallOptions& options) {
  // Only the JSON moves into the shared value; body.warnings stays behind and is still moved out
  // separately below.
  auto sent = std::make_shared<core::JsonValue>(std::move(body.body));
  auto response = co_await transport::send_json_with_timeout(
      chat_request(std::move(url), std::move(headers), sent, options), retry,
      transport::kOpenAiErrorPaths, options.timeout);
  // A transport error is returned as it is, and the collected warnings are dropped with it.
  if (!response.ok()) co_return std::move(response).error();
  co_return map_openai_chat_response(std::move(response->body), std::move(body.warnings),
                                     transport::take_json_body(std::move(sent)),
                                     std::move(response->headers));
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> send_openai_chat_stream(
    std::string url, transport::HeaderList headers, ChatBody body, transport::RetryConfig retry,
    const core::CallOptions& options, std::optional<std::string> stream_usage_key) {
  auto sent = std::make_shared<core::JsonValue>(std::move(body.body));
  auto response = co_await transport::send_streaming(
      chat_request(std::move(url), std::move(headers), sent, options), retry,
      transport::kOpenAiErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();

  // The decoder lives on the heap because its ownership passes into the part stream after this
  // first read.
  auto decoder = std::make_unique<transport::SseDecoder>(std::move(response->body),
                                                         transport::kMaxSseFrameBytes);
  // The item read here is handed on to openai_chat_stream_events, so the stream still begins with
  // it when it carries no error.
  std::optional<transport::SseItem> first = co_await decoder->next();
  if (auto error = first_event_error(first)) co_return std::move(*error);

  core::DoStreamResult out;
  out.stream = openai_chat_stream_events(std::move(decoder), std::move(first),
                                         std::move(body.warnings), std::move(stream_usage_key),
                                         options.include_raw_chunks.value_or(false));
  out.request_body = transport::take_json_body(std::move(sent));
  out.response_headers = std::move(response->headers);
  co_return out;
}

}  // namespace welko::providers::openai
