#pragma once
// Mapping xAI replies into provider-neutral results: finish reasons, usage, source ids and a whole
// generate reply. Shared by the generate and the stream operation. Pure apart from the source
// counter; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/finish_reason.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/usage.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "providers/xai/xai_wire.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::xai {

// "stop", "length", "tool_calls" / "function_call", "content_filter" map to their unified
// reasons (exact, case-sensitive); anything else, the empty text included, to "other". `raw` is
// always the text.
core::FinishReason map_xai_finish_reason(std::string_view raw);

// Counts of a usage record, with `raw` = write_xai_usage of it. With P prompt, K cached, C
// completion and R reasoning tokens (0 when absent): input total P (P + K when K > P), no_cache
// P − K (P when K > P), cache_read K; output total C + R, text C, reasoning R. Sums saturate at
// 4294967295.
core::Usage convert_xai_usage(const XaiUsageResponse& usage);

// The usage of a reply without one: input total/no_cache/cache_read/cache_write 0, output
// total/text/reasoning 0, the rest and `raw` absent.
core::Usage xai_zero_usage();

// "xai-source-{n}" with the next value of the process-wide counter (0 first). One atomic step per
// id: ids never repeat within a process, across calls and threads.
std::string next_xai_source_id();

// The choice, or InvalidResponseData "no choices in response".
[[nodiscard]] core::Result<XaiChoice> require_choice(std::optional<XaiChoice> choice);

// Whether `text` repeats the last request message: an assistant message whose string "content"
// equals it byte for byte. The service echoes a prefilled assistant turn; that echo is not sent
// on as output. `request_messages` is the body's "messages" (any value).
bool is_xai_assistant_echo(const core::JsonValue* request_messages, std::string_view text);

// The provider metadata of an answer: {"xai": {"logprobs": ..., "refusal": true}}, each member
// only when given (`logprobs` the entries joined by openai::join_openai_logprobs, `refused` when
// the text is a refusal); nothing when neither is.
std::optional<core::JsonValue> xai_provider_metadata(std::optional<core::JsonValue> logprobs,
                                                     bool refused);

// Maps a whole 2xx reply body (`status` is its HTTP status). Content: Text (unless empty or an
// echo), a refusal as Text, Reasoning (unless empty), one ToolCall per tool call, one url Source
// per citation; provider metadata by xai_provider_metadata from the first choice. Errors: JsonParse
// (not JSON); ApiCall {status, code, message = the "error" string, body, not retryable} for an
// object whose "error" is a string; InvalidResponseData with the reader's text for the wrong shape;
// "no choices in response".
[[nodiscard]] core::Result<core::DoGenerateResult> map_xai_chat_response(
    std::string_view body, std::uint16_t status, std::vector<core::Warning> warnings,
    core::JsonValue request_body, transport::HeaderMap response_headers);

// The ApiCall error of a 2xx answer that carries {"error": "text", "code"?: "text"} at its top,
// or nothing when `value` is not such an object. `body` becomes the error's response body.
std::optional<core::CoreError> xai_error_reply(const core::JsonValue& value, std::uint16_t status,
                                               std::string body);

}  // namespace welko::providers::xai
