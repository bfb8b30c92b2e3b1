#pragma once
// The "tools" and "tool_choice" members of a chat-completions body. Pure; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/records/tool.hpp"
#include "core/records/warning.hpp"

namespace welko::providers::openai {

// {"type":"function","function":{"name","parameters","description"?,"strict"?}}.
boost::json::object openai_function_tool_json(const core::FunctionTool& tool);

// "auto" | "none" | "required" | {"type":"function","function":{"name":...}}.
core::JsonValue openai_tool_choice_json(const core::ToolChoice& choice);

struct PreparedChatTools {
  std::optional<boost::json::array> tools;
  std::optional<core::JsonValue> tool_choice;
  std::vector<core::Warning> warnings;
};

// Function tools become chat tools. Provider tools are dropped silently, except for Groq, which
// knows "groq.browser_search" on two gpt-oss models and warns about every other one. No tools
// (or only refused ones) means no "tools" and no "tool_choice". Never fails.
PreparedChatTools prepare_openai_chat_tools(const std::optional<std::vector<core::Tool>>& tools,
                                            const core::ToolChoice& choice, bool is_groq,
                                            std::string_view model_id);

}  // namespace welko::providers::openai
