#pragma once
// Mapping Mistral answers into provider-neutral results: text and reasoning of a message content,
// finish reasons, usage and a whole generate answer. Shared by the generate and the stream
// operation. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/finish_reason.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/usage.hpp"
#include "core/result.hpp"
#include "providers/mistral/mistral_wire.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::mistral {

// The visible answer text of a content: a non-empty string itself; for a list, the "text" of its
// {"type":"text"} items joined; nothing when that is empty or the content is anything else.
std::optional<std::string> mistral_content_text(const std::optional<core::JsonValue>& content);

// The reasoning text of a content list: the inner texts of its {"type":"thinking","thinking":[..]}
// items joined; nothing when empty, and for any content that is not a list.
std::optional<std::string> mistral_content_reasoning(const std::optional<core::JsonValue>& content);

// "stop"; "length" and "model_length"; "tool_calls"; "content_filter" map to their unified
// reasons (exact, case-sensitive), anything else to "other". `raw` is always the text.
core::FinishReason map_mistral_finish_reason(std::string_view raw);

// Input total = prompt tokens (0 when absent); cached = num_cached_tokens, else
// prompt_tokens_details.cached_tokens, else prompt_token_details.cached_tokens, else 0; no_cache =
// total − cached, floored at 0; cache_read = cached unless 0. Output total = completion tokens (0
// when absent). raw = write_mistral_usage.
core::Usage convert_mistral_usage(const UsageResponse& usage);

// Reads a whole answer body and maps its first choice: Reasoning, Text, then the ToolCalls;
// finish reason ("other" without one), usage, response info. Errors: JsonParse (not JSON),
// InvalidResponseData (wrong shape, with the reader's text; "no choices in response").
[[nodiscard]] core::Result<core::DoGenerateResult> map_mistral_chat_response(
    std::string_view body, core::JsonValue request_body, transport::HeaderMap response_headers);

}  // namespace welko::providers::mistral
