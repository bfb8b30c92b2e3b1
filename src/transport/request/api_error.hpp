#pragma once
// ApiCall errors built from what a service sends back on failure. Pure; callable from any thread.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/core_error.hpp"
#include "transport/http/http_request.hpp"

namespace welko::transport {

// 408, 409, 429 and 500 and above are worth another attempt; every other status is not.
constexpr bool is_retryable_status(std::uint16_t status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The error of a non-2xx response: status_code = status; message = the JSON string reached by
// following `paths.message_path` from the root of the body (a missing key or a non-object stops the
// walk at the root), else the whole body text; provider_code = the string at `code_path`, else
// none; response_body = the body, none when empty; request_id and retry_after_ms none (the request
// routine fills them); is_retryable by is_retryable_status. With `paths.aws_fallbacks`, a message
// the path does not reach is the body's top-level "message", else "Message", string, and a code it
// does not reach is the first that names something of `error_type` (the "x-amzn-errortype"
// header), the body's top-level "code", "Code" and "__type" strings, each cut to its name: before
// the first ':', after the last '#'. Cannot fail.
core::CoreError api_error_from_response(std::uint16_t status, std::string_view body,
                                        ErrorBodyPaths paths,
                                        std::optional<std::string_view> error_type = std::nullopt);

// The error of an error object that arrives inside a stream or a JSON answer: message = "message"
// when a string, else "Unknown stream error"; a string "code" is the provider code, an integer code
// in 100..599 the status (the provider code then comes from a string "type"); retry_after_ms from a
// non-negative integer "retry_after_ms", else "retry_after" × 1000; response_body = the value as
// compact JSON; retryable by status when there is one, else false. Cannot fail.
core::CoreError parse_error_object(const boost::json::value& value);

}  // namespace welko::transport
