#pragma once
// A call's tools and tool choice as the "tools" and "tool_choice" members of a Messages request,
// with the betas and warnings they cause. Pure; never fails.

#include <optional>
#include <vector>

#include "core/records/tool.hpp"
#include "core/records/warning.hpp"
#include "providers/anthropic/provider_tools.hpp"

namespace welko::providers::anthropic {

struct ToolPreparation {
  std::optional<std::vector<boost::json::object>> tools;  // absent: none given, or choice "none"
  std::optional<boost::json::object> tool_choice;
  BetaSet betas;
  std::vector<core::Warning> warnings;
};

// `structured_outputs` and `strict_supported` both come from the model's strict_tools flag;
// `tool_streaming` is the call's flag (false when not streaming).
ToolPreparation prepare_tools(const std::vector<core::Tool>& tools,
                              const std::optional<core::ToolChoice>& tool_choice,
                              bool disable_parallel, bool structured_outputs, bool strict_supported,
                              bool tool_streaming);

std::optional<boost::json::object> map_tool_choice(const std::optional<core::ToolChoice>& choice,
                                                   bool disable_parallel);

boost::json::object convert_function_tool(const core::FunctionTool& tool, bool structured_outputs,
                                          bool strict_supported, bool tool_streaming,
                                          BetaSet& betas, std::vector<core::Warning>& warnings);

}  // namespace welko::providers::anthropic
