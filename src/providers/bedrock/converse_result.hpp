#pragma once
// A whole Converse answer mapped into a DoGenerateResult. Pure; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/language_model_content.hpp"
#include "core/result.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::bedrock {

// The response id: "x-amzn-requestid", else "x-amzn-request-id"; absent without either.
std::optional<std::string> bedrock_request_id(const transport::HeaderMap& headers);

// Reads `body` as a BedrockConverseResponse and maps it: Text, ToolCall and Reasoning items per
// content block (a "citationsContent" block gives one Text per "content" element with a text, in
// place), the finish reason ("other" without raw when absent), the usage, the response id
// and the "date" header as timestamp (unchanged). Errors: JsonParse / InvalidResponseData of the
// reader.
core::Result<core::DoGenerateResult> map_converse_response(std::string_view body,
                                                           std::string_view model_id,
                                                           core::JsonValue request_body,
                                                           transport::HeaderMap headers);

}  // namespace welko::providers::bedrock
