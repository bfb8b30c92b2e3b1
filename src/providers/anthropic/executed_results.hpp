#pragma once
// Results of tools the service ran itself (web search and fetch, code execution, tool search, the
// advisor) or an MCP server ran, handed back as ToolResult parts of an assistant message: each
// becomes the service's own result block. Never fails; what cannot be sent is dropped with a
// warning.

#include <optional>
#include <set>
#include <string>

#include "core/records/content_part.hpp"
#include "providers/anthropic/content_parts.hpp"
#include "providers/anthropic/provider_tools.hpp"

namespace welko::providers::anthropic {

// `ctx` must carry the assistant contexts; `mcp_ids` are the ids of ToolCall parts marked
// {"anthropic":{"type":"mcp-tool-use"}}. Appends its warnings to ctx.warnings.
std::optional<boost::json::object> convert_provider_executed_result(
    const core::ContentPart::ToolResult& part, const PartContext& ctx,
    const std::set<std::string, std::less<>>& mcp_ids, const ToolNameMapping& mapping);

}  // namespace welko::providers::anthropic
