#pragma once
// Small rewrites of JSON values between the caller's camelCase forms and the Messages API's
// snake_case forms, the process-wide source counter, and two list filters. None fails, logs or
// changes its input; each keeps the order of its input. Callable from any thread.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/records/stream_part.hpp"
#include "providers/json_members.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::anthropic {

// A copy of `key` of `value` when `value` is an object that has it, else null.
core::JsonValue member_or_null(const core::JsonValue& value, std::string_view key);

// The next number of the process-wide source counter (starts at 0, never reset). Shared by the
// whole-response conversion and the stream, so source ids stay unique in the process.
std::uint64_t next_source_number();
// "anthropic-source-{n}" with the next counter value.
std::string next_source_id();

// One copy per example: its "input" member when it has one (null included), else the example.
std::vector<core::JsonValue> input_example_values(std::span<const core::JsonValue> examples);
// {"type": .type, "toolName": .tool_name} per element (null for missing members).
std::vector<core::JsonValue> tool_reference_values(std::span<const core::JsonValue> refs);
// {"type":"tool_reference","tool_name": .toolName or null} per element.
std::vector<core::JsonValue> tool_reference_blocks(std::span<const core::JsonValue> refs);
// {"url","title","page_age","encrypted_content","type"} from the caller's camelCase members.
std::vector<core::JsonValue> web_search_result_values(std::span<const core::JsonValue> results);
// One element of the "mcpServers" option in the service's form: "type", "name", "url",
// "authorization_token", "tool_configuration" {"allowed_tools","enabled"}, each only when given.
core::JsonValue convert_mcp_server(const core::JsonValue& server);
std::vector<core::JsonValue> mcp_server_values(std::span<const core::JsonValue> servers);
// Appends one Source part per search result: id from the source counter, type "url", url and
// title when they are strings, metadata {"anthropic":{"pageAge": .page_age or null}}.
void web_search_result_sources(std::span<const core::JsonValue> results,
                               std::vector<core::StreamPart>& out);
// The Source of one search result (shared with the whole-response conversion).
core::LanguageModelContent::Source web_search_source(const core::JsonValue& result);

struct AnthropicUsageIteration {
  std::string type;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
// The iterations typed exactly "message" or "compaction", in order (borrowed).
std::vector<const AnthropicUsageIteration*> counted_usage_iterations(
    std::span<const AnthropicUsageIteration> iterations);

// A copy without the entries named exactly "Content-Type" (case-sensitive).
transport::HeaderList headers_without_content_type(const transport::HeaderList& headers);

}  // namespace welko::providers::anthropic
