#pragma once
// Pieces of a chat-completions "messages" array that the OpenAI-shaped services lay out alike
// (xAI, Mistral). Pure; callable from any thread.

#include <string>
#include <variant>
#include <vector>

#include "core/records/content_part.hpp"

namespace welko::providers {

// The texts of every `Part` (Text or Reasoning) of `parts`, joined with nothing between.
template <class Part>
std::string join_part_texts(const std::vector<core::ContentPart>& parts) {
  std::string out;
  for (const core::ContentPart& p : parts) {
    if (const auto* t = std::get_if<Part>(&p.value)) out += t->text;
  }
  return out;
}

// The "tool_calls" items of an assistant message, one per ToolCall part in order:
// {"id","type":"function","function":{"name","arguments"}}, the arguments being the input's
// compact JSON text ("{}" for a null input). Empty when there is none.
boost::json::array chat_tool_call_items(const std::vector<core::ContentPart>& parts);

// Appends {"role":"tool","tool_call_id","content"} to `messages` for each ToolResult part in
// order; a string result is sent as its text, any other value as its compact JSON text.
void append_chat_tool_messages(const std::vector<core::ContentPart>& parts,
                               boost::json::array& messages);

}  // namespace welko::providers
