#pragma once
// Sending one chat-completions request and reading its answer, whole or streamed. Shared by the
// OpenAI-compatible model and the Azure model, which differ only in URL, headers and body inputs.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/language_model.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/result.hpp"
#include "providers/openai/chat_body.hpp"
#include "transport/http/http_request.hpp"
#include "transport/request/retry_config.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::openai {

// Retry settings of one call: `base` with max_retries replaced by the call's option when set.
transport::RetryConfig call_retry(const transport::RetryConfig& base,
                                  const core::CallOptions& options);

// The error carried by a stream's first item when it is an event whose data is a JSON object with
// an "error" member: an error reported as the very first event fails the call itself rather than
// the stream. Nullopt otherwise (the item is then the stream's first).
std::optional<core::CoreError> first_event_error(const std::optional<transport::SseItem>& first);

// POSTs `body` to `url` through the JSON request routine (the call's time-outs, recording context
// and abort signal; error paths error.message / error.type) and maps the answer. Errors: those of
// the request routine unchanged, JsonParse / InvalidResponseData of the answer. Borrows `options`
// until it completes; runs on the awaiting coroutine's executor.
boost::asio::awaitable<core::Result<core::DoGenerateResult>> send_openai_chat_generate(
    std::string url, transport::HeaderList headers, ChatBody body, transport::RetryConfig retry,
    const core::CallOptions& options);

// The streamed form: connects, waits for the first server-sent event and fails with the error it
// carries when that event is a JSON object with an "error" member; otherwise hands back the part
// stream (which owns the response) with the request body and response headers.
boost::asio::awaitable<core::Result<core::DoStreamResult>> send_openai_chat_stream(
    std::string url, transport::HeaderList headers, ChatBody body, transport::RetryConfig retry,
    const core::CallOptions& options, std::optional<std::string> stream_usage_key);

}  // namespace welko::providers::openai
