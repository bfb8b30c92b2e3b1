/*
 * Runs the two Cohere chat calls. Each builds the JSON body from the model id and options, then
 * posts it with the bearer headers to {base_url}/chat under the model's retry settings merged with
 * the call's. The whole call waits for the full body and maps it into a generate result. The
 * streamed call returns once the response head is in and hands the body to an SSE decoder, whose
 * events become the part stream. Both results keep the body's warnings and the body that was sent.
 */
#include "providers/cohere/chat_call.hpp"

#include "providers/call_request.hpp"
#include "providers/cohere/chat_body.hpp"
#include "providers/cohere/chat_headers.hpp"
#include "providers/cohere/chat_response.hpp"
#include "providers/cohere/chat_stream.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::cohere {
namespace {

// Both calls share this request, so they differ only in the flag given to build_cohere_chat_body
// and in the send routine.
transport::HttpRequest chat_request(const CohereModelState& model, const core::CallOptions& options,
                                    const boost::json::object& body) {
  return json_post_request(
      model.base_url + "/chat",
      cohere_header_list(cohere_request_headers(model.api_key, options.headers)), body, options);
}

}  // namespace

boost::asio::awaitable<core::Result<core::DoGenerateResult>> cohere_chat_generate(
    const CohereModelState& model, const core::CallOptions& options) {
  CohereChatBody body = build_cohere_chat_body(model.model_id, options, false);
  auto response = co_await transport::send_json_with_timeout(
      chat_request(model, options, body.body), call_retry_config(model.retry_config, options),
      transport::kCohereChatErrorPaths, options.timeout);
  // A failed send (error status, time-out, abort) returns its error as it is, and no body is
  // mapped.
  if (!response.ok()) co_return std::move(response).error();
  co_return map_cohere_chat_response(response->body, std::move(body.warnings), std::move(body.body),
                                     std::move(response->headers));
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> cohere_chat_stream(
    const CohereModelState& model, const core::CallOptions& options) {
  CohereChatBody body = build_cohere_chat_body(model.model_id, options, true);
  auto response = co_await transport::send_streaming(
      chat_request(model, options, body.body), call_retry_config(model.retry_config, options),
      transport::kCohereChatErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();
  core::DoStreamResult out;
  // The decoder takes ownership of the response body, with kMaxSseFrameBytes as its frame limit,
  // so the part stream outlives this coroutine and its borrowed arguments.
  out.stream =
      cohere_chat_stream_events(std::make_unique<transport::SseDecoder>(
                                    std::move(response->body), transport::kMaxSseFrameBytes),
                                std::move(body.warnings));
  out.request_body = std::move(body.body);
  out.response_headers = std::move(response->headers);
  co_return out;
}

}  // namespace welko::providers::cohere
