#pragma once
// The "tools" and "tool_choice" members of a Cohere v2 chat body. Pure; never fails; any thread.

#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/records/tool.hpp"
#include "core/records/warning.hpp"

namespace welko::providers::cohere {

struct CohereTools {
  std::vector<core::Warning> warnings;  // one "Unsupported" per provider tool, in tool order
  // {"type":"function","function":{"name","parameters","description"?}} per function tool;
  // absent when no function tool was given.
  std::optional<boost::json::array> tools;
  // "NONE" or "REQUIRED"; absent for "auto" (and whenever `tools` is absent).
  std::optional<std::string> tool_choice;
};

// A "tool" choice keeps only the entries of exactly that name (possibly none) and requires one.
CohereTools prepare_cohere_tools(const std::optional<std::vector<core::Tool>>& tools,
                                 const core::ToolChoice& choice);

}  // namespace welko::providers::cohere
