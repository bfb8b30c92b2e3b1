#pragma once
// Sending one generateContent / streamGenerateContent request and reading its answer, for the
// Gemini API model and the Vertex AI model alike: they differ in URL, headers, warnings kept, the
// part mapping of a whole answer and the metadata key, all carried by GeminiCall.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/result.hpp"
#include "providers/google/gemini_stream.hpp"
#include "transport/http/http_request.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::google {

// The model's path under the base URL: the id itself when it holds a "/" ("models/…",
// "tunedModels/…", "endpoints/…"), else "models/{id}". Each "/"-separated segment is
// percent-encoded, so that "?", "#", "%" or a space cannot end the path early or reach the query.
// InvalidArgument for a "." or ".." segment, which would climb out of the base path.
[[nodiscard]] core::Result<std::string> gemini_model_path(std::string_view model_id);

// "{base}/{path}:generateContent", or ":streamGenerateContent?alt=sse" when `stream`.
std::string gemini_url(std::string_view base, std::string_view model_path, bool stream);

// Gemini API headers: "x-goog-api-key" (a call header of exactly that name replaces it), the call's
// headers, then "Content-Type: application/json" last. The key travels only here.
transport::HeaderList gemini_headers(std::string_view api_key,
                                     const std::optional<core::HeaderMap>& call_headers);

struct GeminiCall {
  GeminiFlavor flavor = GeminiFlavor::Gemini;
  std::string url;
  transport::HeaderList headers;
  boost::json::object body;
  std::vector<core::Warning> warnings;  // always empty for Vertex
  transport::RetryConfig retry;
};

// POSTs the body through the JSON request routine (the call's time-outs, recording context and
// abort signal; error paths error.message / error.status) and maps the first candidate. Errors:
// those of the request routine unchanged; JsonParse / InvalidResponseData of the answer;
// InvalidResponseData "no candidates in response". Borrows `options` until it completes.
boost::asio::awaitable<core::Result<core::DoGenerateResult>> send_gemini_generate(
    GeminiCall call, const core::CallOptions& options);

// The streamed form: answers once the response head is in (a non-success status fails the call
// itself); the part stream owns the response and reads nothing until polled.
boost::asio::awaitable<core::Result<core::DoStreamResult>> send_gemini_stream(
    GeminiCall call, const core::CallOptions& options);

}  // namespace welko::providers::google
