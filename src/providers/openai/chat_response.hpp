#pragma once
// Mapping a chat-completions answer into provider-neutral results: finish reasons, usage, the
// "created" timestamp and a whole response body. Shared by the OpenAI-compatible and Azure models
// (and the stream decoder for the first three). Pure; any thread.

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
#include "providers/openai/chat_wire.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::openai {

// "stop", "length", "content_filter", "tool_calls" map to their unified reasons, anything else to
// "other"; `raw` is always a copy of the text.
core::FinishReason map_openai_finish_reason(std::string_view raw);

// Counts of a UsageResponse: input total/no_cache/cache_read and output total/text/reasoning are
// always set (0 when the service gave none; subtractions stop at 0), cache_write only when given.
// `raw` becomes Usage::raw.
core::Usage convert_openai_usage(const UsageResponse& usage, std::optional<core::JsonValue> raw);

// RFC 3339 text ("1970-01-01T00:00:00+00:00") of whole seconds since the epoch, the count read as
// signed 64-bit (2^63 and above lie before 1970); nothing when the year is outside
// -262143..262142.
std::optional<std::string> openai_created_timestamp(std::uint64_t created);

// The Source of a {"type":"url_citation","url_citation":{...}} annotation at `index` of its list:
// id "annotation-{index}", url and title when they are strings. Nothing for other elements.
std::optional<core::LanguageModelContent::Source> openai_url_citation_source(
    const core::JsonValue& annotation, std::size_t index);

// Adds the logprob entries of a choice (a whole reply's, or one stream piece's) to `joined`: those
// of its "content" list, then those of its "refusal" list (a refusal is the answer's text), moved
// out of `logprobs`. `joined` is the list of every entry so far; it becomes null when the pieces
// so far named a list but gave only nulls (logprobs asked for, none given), and stays absent while
// no piece names either list (a `logprobs` that is not an object, or names neither, adds
// nothing). xAI, which answers in the same form, uses it too.
void join_openai_logprobs(core::JsonValue& logprobs, std::optional<core::JsonValue>& joined);

// A tool call's arguments as JSON; text that does not parse (the empty text too) stays a string.
core::JsonValue openai_tool_input(std::string_view arguments);

// Reads a whole response body and maps its first choice: content (Text, Reasoning, ToolCalls,
// url_citation Sources), finish reason, usage, provider metadata under "openai", response info.
// The result carries `warnings`, `request_body` and the response headers unchanged. A long text
// content is taken from `body`'s buffer rather than copied (take_chat_completion_text).
// Errors: JsonParse (body is not JSON), InvalidResponseData (wrong shape, with the reader's text;
// "no choices in response").
[[nodiscard]] core::Result<core::DoGenerateResult> map_openai_chat_response(
    std::string body, std::vector<core::Warning> warnings, core::JsonValue request_body,
    transport::HeaderMap response_headers);

}  // namespace welko::providers::openai
