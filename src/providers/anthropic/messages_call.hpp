#pragma once
// Sending one Messages request and reading its answer, whole or streamed; shared by the direct and
// the AWS-hosted model, which differ in URL, headers and body form only. Every error comes from the
// transport or the response reader and is passed on unchanged.

#include <boost/asio/awaitable.hpp>

#include "core/language_model.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/anthropic/provider_tools.hpp"
#include "providers/anthropic/request_body.hpp"
#include "transport/http/http_request.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::anthropic {

// One prepared Messages call: the request as it goes out, the body as sent (reported back in the
// result), the request builder's warnings, the tool-name mapping the answer is read with, and where
// an error answer carries its message and code (Anthropic's error.message / error.type; the
// AWS-hosted model adds what AWS's front door answers).
struct MessagesCall {
  transport::HttpRequest request;
  core::JsonValue body;
  std::vector<core::Warning> warnings;
  ToolNameMapping mapping;
  transport::ErrorBodyPaths error_paths = transport::kOpenAiErrorPaths;
};

// Sends `call.request` (`call.error_paths`, the call's time-outs) and maps the
// whole answer: JsonParse / InvalidResponseData for a body that does not read. Borrows `options`
// until it completes.
boost::asio::awaitable<core::Result<core::DoGenerateResult>> send_anthropic_generate(
    MessagesCall call, transport::RetryConfig retry, const core::CallOptions& options);

// The streamed form: answers once the response head is in; the stream owns the response.
boost::asio::awaitable<core::Result<core::DoStreamResult>> send_anthropic_stream(
    MessagesCall call, transport::RetryConfig retry, const core::CallOptions& options);

}  // namespace welko::providers::anthropic
