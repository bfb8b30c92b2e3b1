#pragma once
// The service's own tools (bash, computer use, text editor, web search and fetch, code execution,
// memory, tool search, advisor), asked for with a ProviderTool whose id is "anthropic." plus the
// tool type, and the call's two-way mapping between the caller's names for them and the service's
// names. Pure; callable from any thread.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/records/tool.hpp"

namespace welko::providers::anthropic {

using BetaSet = std::set<std::string>;  // sorted, unique: joined as the "anthropic-beta" header

// The definition the Messages API expects for provider tool `id` (exact, case-sensitive), with its
// arguments read from `args`' camelCase keys and written under snake_case keys (null when missing;
// the request builder strips null members). Adds the tool's beta to `betas`. Nothing for an id
// outside the table.
std::optional<boost::json::object> convert_provider_tool(std::string_view id,
                                                         const core::JsonValue& args,
                                                         BetaSet& betas);
// The service's tool name of a known provider tool id ("web_search"), or nothing.
std::optional<std::string_view> provider_tool_service_name(std::string_view id);

struct ToolNameMapping {
  std::map<std::string, std::string, std::less<>> to_service;  // caller's name -> service name
  std::map<std::string, std::string, std::less<>> to_caller;   // service name -> caller's name

  // The mapped name, or `name` itself when there is no entry.
  std::string_view service_name(std::string_view name) const;
  std::string_view caller_name(std::string_view name) const;
};

// Entries for every provider tool with a known id, in order (later entries replace earlier ones).
ToolNameMapping build_tool_name_mapping(const std::optional<std::vector<core::Tool>>& tools);

// The caller's name of a service tool name (the to_caller direction).
inline std::string_view tool_display_name(const ToolNameMapping& m, std::string_view name) {
  return m.caller_name(name);
}

}  // namespace welko::providers::anthropic
