#pragma once
// Content blocks of an answer as provider-neutral content: whole responses
// (convert_anthropic_content) and, for the blocks a stream delivers whole (server-tool and MCP
// results), convert_anthropic_block_start. Results of the service's own tools are rewritten into
// fixed camelCase shapes, failures into {"type": error word, "errorCode": ...} with is_error set.
// Never fails. The only shared state is the process-wide source counter (atomic).

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/records/language_model_content.hpp"
#include "core/records/stream_part.hpp"
#include "providers/anthropic/provider_tools.hpp"
#include "providers/anthropic/wire.hpp"

namespace welko::providers::anthropic {

// Tool-use id -> (tool name, server name) of the "mcp_tool_use" blocks seen.
using McpToolUseTable = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

std::vector<core::LanguageModelContent> convert_anthropic_content(
    const std::vector<ContentBlock>& blocks, const ToolNameMapping& mapping);

// The parts of one opened block: a ToolResult (then, for a web search list, one Source per
// result) for the server-tool and MCP results; nothing for every other kind.
std::vector<core::StreamPart> convert_anthropic_block_start(const ContentBlock& block,
                                                            const ToolNameMapping& mapping,
                                                            const McpToolUseTable& mcp);

// The payload rewrites: result and is-error flag (true for the error forms, else absent).
struct Payload {
  core::JsonValue result;
  std::optional<bool> is_error;
};
Payload convert_web_search_result(const core::JsonValue& content);
Payload convert_web_fetch_result(const core::JsonValue& content);
Payload convert_code_execution_result(const core::JsonValue& content);
Payload convert_tool_search_result(const core::JsonValue& content);
Payload convert_advisor_result(const core::JsonValue& content);

}  // namespace welko::providers::anthropic
