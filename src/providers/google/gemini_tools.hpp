#pragma once
// The "tools" and "toolConfig" members of a Gemini request: function declarations, the
// provider-defined tools a model may use (gated by what its id says about its generation), the
// tool choice as a function-calling mode, and an "Unsupported" warning for everything left out.
// Pure; never fails; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/records/tool.hpp"
#include "core/records/warning.hpp"

namespace welko::providers::google {

struct GeminiModelFlags {
  bool is_gemini_2_or_newer =
      false;  // search, enterprise search, maps, URL context, code execution
  bool supports_file_search = false;  // the file search tool
  bool is_gemini_3_or_newer = false;  // function and provider-defined tools in one request
  bool operator==(const GeminiModelFlags&) const = default;
};

// The flags of a model id, compared case-insensitively ("models/gemini-2.5-pro" counts too).
GeminiModelFlags gemini_model_flags(std::string_view model_id);

struct PreparedGeminiTools {
  std::vector<core::Warning> warnings;
  std::optional<boost::json::array> tools;         // the "tools" member, when there is one
  std::optional<boost::json::object> tool_config;  // the "toolConfig" member, when there is one
};

// The tools part of a request. No tools: nothing at all (the tool choice is not looked at).
// Function tools only: one {"functionDeclarations": [...]} and a function-calling mode. With
// provider-defined tools: the accepted ones in call order; function tools go along only on a
// Gemini 3 model (mixed mode), otherwise a combination warning says they were left out. When no
// provider-defined tool of a mixed request is accepted, the function tools are sent on their own,
// as if the refused tools had not been given (their warnings are still reported).
PreparedGeminiTools prepare_gemini_tools(const std::optional<std::vector<core::Tool>>& tools,
                                         const core::ToolChoice& tool_choice,
                                         std::string_view model_id);

}  // namespace welko::providers::google
