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

// {"id","type":"function","function":{"name","arguments"}} of an assistant's tool call; the
// arguments are the input's compact JSON text, "{}" for a null input.
boost::json::object chat_tool_call_item(const core::ContentPart::ToolCall& call);

// {"role":"tool","tool_call_id","content"} of a tool result; a string result is sent as its text,
// any other value as its compact JSON text.
boost::json::object chat_tool_result_message(const core::ContentPart::ToolResult& result);

}  // namespace welko::providers
