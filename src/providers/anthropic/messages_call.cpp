/*
 * Runs one prepared MessagesCall over the transport in one of two ways. The first waits for the
 * whole JSON answer and converts it into a generate result. The second hands the open response
 * body to an SSE decoder and the stream event converter. Both coroutines take the call by value
 * and move its request, warnings, mapping and body into the result, so the call is spent
 * afterwards.
 */
#include "providers/anthropic/messages_call.hpp"

#include "providers/anthropic/response_content.hpp"
#include "providers/anthropic/stream_events.hpp"
#include "providers/anthropic/usage_mapping.hpp"
#include "providers/anthropic/wire.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::anthropic {

boost::asio::awaitable<core::Result<core::DoGenerateResult>> send_anthropic_generate(
    MessagesCall call, transport::RetryConfig retry, const core::CallOptions& options) {
  transport::HttpRequest& request = call.request;
  // The call id is stamped on before the request is moved into the transport.
  request.call_id = options.call_id;
  auto response = co_await transport::send_json_with_timeout(std::move(request), retry,
                                                             call.error_paths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();
  auto parsed = read_anthropic_response(response->body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  AnthropicResponse& r = *parsed;
  core::DoGenerateResult out;
  out.content = convert_anthropic_content(r.content, call.mapping);
  // A missing stop_reason maps to Other with no raw value.
  out.finish_reason = r.stop_reason
                          ? map_anthropic_finish_reason(*r.stop_reason)
                          : core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  out.usage = convert_anthropic_usage(r.usage);
  // The warnings reported are those the request builder collected into the call.
  out.warnings = std::move(call.warnings);
  out.response.id = std::move(r.id);
  out.response.model_id = std::move(r.model);
  out.request_body = std::move(call.body);
  co_return out;
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> send_anthropic_stream(
    MessagesCall call, transport::RetryConfig retry, const core::CallOptions& options) {
  transport::HttpRequest& request = call.request;
  request.call_id = options.call_id;
  auto response = co_await transport::send_streaming(std::move(request), retry, call.error_paths,
                                                     options.timeout);
  if (!response.ok()) co_return std::move(response).error();
  // The decoder owns the body and limits each SSE frame to kMaxSseFrameBytes. Events are read
  // through the returned stream after this coroutine has answered.
  auto decoder = std::make_unique<transport::SseDecoder>(std::move(response->body),
                                                         transport::kMaxSseFrameBytes);
  core::DoStreamResult out;
  out.stream = anthropic_stream_events(std::move(call.warnings), std::move(decoder),
                                       std::move(call.mapping));
  out.request_body = std::move(call.body);
  out.response_headers = std::move(response->headers);
  co_return out;
}

}  // namespace welko::providers::anthropic
