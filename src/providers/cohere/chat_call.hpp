#pragma once
// The two operations behind CohereChatModel: one whole chat call and one streamed chat call.
// Both build the body and headers, send through the shared request routine (the model's retries,
// with the call's max_retries in place of the model's count; the call's time-outs, abort signal,
// call id and recording context; error message from the body's "message") and map the answer.
// They borrow the model state and the options until they complete; run on the awaiting
// coroutine's executor.

#include <boost/asio/awaitable.hpp>

#include "core/language_model.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/result.hpp"
#include "providers/cohere/cohere_settings.hpp"

namespace welko::providers::cohere {

boost::asio::awaitable<core::Result<core::DoGenerateResult>> cohere_chat_generate(
    const CohereModelState& model, const core::CallOptions& options);

// Resolves once the head is in; the part stream then reads the events (cohere_chat_stream_events).
boost::asio::awaitable<core::Result<core::DoStreamResult>> cohere_chat_stream(
    const CohereModelState& model, const core::CallOptions& options);

}  // namespace welko::providers::cohere
