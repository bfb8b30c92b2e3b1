/*
 * Turns the core tool list and tool choice into the "tools" array and "tool_choice" value of a
 * chat-completions body. prepare_openai_chat_tools drives the work. It first maps each function
 * tool through openai_function_tool_json. Then, only when is_groq is set, it turns provider tools
 * into entries or warnings. It fills tool_choice through openai_tool_choice_json only if the array
 * ends up non-empty. Warnings are collected in the returned record.
 */
#include "providers/openai/chat_tools.hpp"

#include <string>

namespace welko::providers::openai {

boost::json::object openai_function_tool_json(const core::FunctionTool& tool) {
  boost::json::object function;
  // Four is the most members the object can get: name, parameters and the two optional ones.
  function.reserve(4);
  function.emplace("name", tool.name);
  function.emplace("parameters", tool.input_schema);
  if (tool.description) function.emplace("description", *tool.description);
  // Optional members are written only when set; a set strict is written as stored, so an explicit
  // false still appears.
  if (tool.strict) function.emplace("strict", *tool.strict);
  boost::json::object out;
  out.reserve(2);
  out.emplace("type", "function");
  out.emplace("function", std::move(function));
  return out;
}

core::JsonValue openai_tool_choice_json(const core::ToolChoice& choice) {
  switch (choice.type) {
    case core::ToolChoice::Type::Auto:
      return "auto";
    case core::ToolChoice::Type::None:
      return "none";
    case core::ToolChoice::Type::Required:
      return "required";
    case core::ToolChoice::Type::Tool:
      // Tool leaves the switch to build the object form below, as does any value outside the
      // listed enumerators.
      break;
  }
  // The tool name is used as given: tool_name "lookup" yields
  // {"type":"function","function":{"name":"lookup"}}.
  return boost::json::object{{"type", "function"},
                             {"function", boost::json::object{{"name", choice.tool_name}}}};
}

PreparedChatTools prepare_openai_chat_tools(const std::optional<std::vector<core::Tool>>& tools,
                                            const core::ToolChoice& choice, bool is_groq,
                                            std::string_view model_id) {
  PreparedChatTools out;
  // Both nullopt and an empty list return a record with no tools, no tool_choice and no warnings.
  if (!tools || tools->empty()) return out;
  boost::json::array array;
  array.reserve(tools->size());
  for (const core::Tool& tool : *tools) {
    if (const auto* f = std::get_if<core::FunctionTool>(&tool))
      array.emplace_back(openai_function_tool_json(*f));
  }
  // A second pass, so provider entries always follow every function tool in the array.
  if (is_groq) {
    for (const core::Tool& tool : *tools) {
      const auto* p = std::get_if<core::ProviderTool>(&tool);
      if (!p) continue;
      std::string feature = "provider-defined tool " + p->id;
      if (p->id == "groq.browser_search") {
        // The model id must equal one of the two strings exactly; any other gets an unsupported
        // warning that names the current model.
        if (model_id == "openai/gpt-oss-20b" || model_id == "openai/gpt-oss-120b") {
          array.emplace_back(boost::json::object{{"type", "browser_search"}});
        } else {
          out.warnings.push_back(core::Warning::unsupported(
              std::move(feature),
              "Browser search is only supported on the following models: openai/gpt-oss-20b, "
              "openai/gpt-oss-120b. Current model: " +
                  std::string(model_id)));
        }
      } else {
        out.warnings.push_back(core::Warning::unsupported(std::move(feature)));
      }
    }
  }
  // For example, is_groq with only a browser search on an unlisted model leaves the array empty,
  // so only the warning is returned.
  if (array.empty()) return out;
  out.tools = std::move(array);
  out.tool_choice = openai_tool_choice_json(choice);
  return out;
}

}  // namespace welko::providers::openai
