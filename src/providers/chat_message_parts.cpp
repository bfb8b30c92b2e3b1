#include "providers/chat_message_parts.hpp"

#include "core/json/json_writer.hpp"

namespace welko::providers {

boost::json::object chat_tool_call_item(const core::ContentPart::ToolCall& call) {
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

boost::json::object chat_tool_result_message(const core::ContentPart::ToolResult& result) {
  boost::json::object m;
  m.reserve(3);
  m.emplace("role", "tool");
  m.emplace("tool_call_id", result.tool_call_id);
  m.emplace("content", result.result.is_string() ? std::string(result.result.get_string())
                                                 : core::json::value_to_string(result.result));
  return m;
}

}  // namespace welko::providers
