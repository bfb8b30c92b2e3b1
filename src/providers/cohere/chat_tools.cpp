#include "providers/cohere/chat_tools.hpp"

#include <boost/json/object.hpp>

namespace welko::providers::cohere {
namespace {

boost::json::object tool_entry(const core::FunctionTool& tool) {
  boost::json::object function;
  function.reserve(3);
  function.emplace("name", tool.name);
  function.emplace("parameters", tool.input_schema);
  if (tool.description) function.emplace("description", *tool.description);
  boost::json::object out;
  out.reserve(2);
  out.emplace("type", "function");
  out.emplace("function", std::move(function));
  return out;
}

}  // namespace

CohereTools prepare_cohere_tools(const std::optional<std::vector<core::Tool>>& tools,
                                 const core::ToolChoice& choice) {
  CohereTools out;
  if (!tools || tools->empty()) return out;
  boost::json::array entries;
  std::vector<const core::FunctionTool*> functions;
  for (const core::Tool& tool : *tools) {
    if (const auto* p = std::get_if<core::ProviderTool>(&tool)) {
      out.warnings.push_back(core::Warning::unsupported("provider-defined tool " + p->id));
    } else {
      functions.push_back(&std::get<core::FunctionTool>(tool));
    }
  }
  if (functions.empty()) return out;

  using Type = core::ToolChoice::Type;
  entries.reserve(functions.size());
  for (const core::FunctionTool* f : functions) {
    if (choice.type == Type::Tool && f->name != choice.tool_name) continue;
    entries.push_back(tool_entry(*f));
  }
  out.tools = std::move(entries);
  switch (choice.type) {
    case Type::Auto:
      break;
    case Type::None:
      out.tool_choice = "NONE";
      break;
    case Type::Required:
    case Type::Tool:
      out.tool_choice = "REQUIRED";
      break;
  }
  return out;
}

}  // namespace welko::providers::cohere
