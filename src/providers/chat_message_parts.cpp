/*
 * Builds the "tool_calls" items of an assistant message and the role "tool" messages from content
 * parts. Each public function scans the parts in order, keeps one variant, skips every other kind
 * of part, and leaves the layout of one item to a helper.
 */
#include "providers/chat_message_parts.hpp"

#include "core/json/json_writer.hpp"

namespace welko::providers {

namespace {

boost::json::object tool_call_item(const core::ContentPart::ToolCall& call) {
  boost::json::object out;
  out.reserve(3);
  out.emplace("id", call.tool_call_id);
  out.emplace("type", "function");
  out.emplace("function",
              boost::json::object{
                  {"name", call.tool_name},
                  {"arguments", call.input.is_null() ? std::string("{}")
                                                     : core::json::value_to_string(call.input)}});
  return out;
}

boost::json::object tool_message(const core::ContentPart::ToolResult& result) {
  boost::json::object m;
  m.reserve(3);
  m.emplace("role", "tool");
  m.emplace("tool_call_id", result.tool_call_id);
  // A string result goes out as its bare text, not as a quoted JSON string.
  m.emplace("content", result.result.is_string() ? std::string(result.result.get_string())
                                                 : core::json::value_to_string(result.result));
  return m;
}

}  // namespace

boost::json::array chat_tool_call_items(const std::vector<core::ContentPart>& parts) {
  boost::json::array calls;
  for (const core::ContentPart& p : parts) {
    if (const auto* c = std::get_if<core::ContentPart::ToolCall>(&p.value)) {
      calls.emplace_back(tool_call_item(*c));
    }
  }
  return calls;
}

void append_chat_tool_messages(const std::vector<core::ContentPart>& parts,
                               boost::json::array& messages) {
  for (const core::ContentPart& p : parts) {
    if (const auto* r = std::get_if<core::ContentPart::ToolResult>(&p.value)) {
      messages.emplace_back(tool_message(*r));
    }
  }
}

}  // namespace welko::providers
