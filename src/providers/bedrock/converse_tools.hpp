#pragma once
// The "toolConfig" of a Converse request. Pure; callable from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/records/tool.hpp"

namespace welko::providers::bedrock {

// {"tools":[{"toolSpec":...}],"toolChoice":...} over the function tools the choice selects; an
// empty object when there are none, the choice is "none", or a "tool" choice names no given tool.
boost::json::object build_bedrock_tool_config(const std::optional<std::vector<core::Tool>>& tools,
                                              const core::ToolChoice& choice,
                                              std::string_view model_id);

// The "tools" list: {"toolSpec":{"name","description"?,"strict"?,"inputSchema":{"json"}}} each.
// `strict_allowed` is false for models that refuse the member.
boost::json::array build_bedrock_tool_specs(const std::vector<const core::FunctionTool*>& tools,
                                            bool strict_allowed);

}  // namespace welko::providers::bedrock
