#include "providers/bedrock/converse_tools.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/text/text_helpers.hpp"

namespace welko::providers::bedrock {
namespace {

namespace js = boost::json;

// Models that refuse "strict" in a tool spec.
constexpr std::string_view kNoStrictModels[] = {
    "claude-opus-4-7", "claude-opus-4-8", "claude-opus-5", "claude-fable-5", "claude-sonnet-5"};

bool strict_allowed(std::string_view model_id) {
  for (const auto marker : kNoStrictModels) {
    if (model_id.find(marker) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

boost::json::array build_bedrock_tool_specs(const std::vector<const core::FunctionTool*>& tools,
                                            bool strict_allowed) {
  js::array specs;
  for (const core::FunctionTool* tool : tools) {
    js::object spec;
    spec["name"] = tool->name;
    if (tool->description && !core::trim_unicode_whitespace(*tool->description).empty()) {
      spec["description"] = *tool->description;
    }
    if (tool->strict && strict_allowed) spec["strict"] = *tool->strict;
    js::object schema;
    schema["json"] = tool->input_schema;
    spec["inputSchema"] = std::move(schema);
    js::object entry;
    entry["toolSpec"] = std::move(spec);
    specs.emplace_back(std::move(entry));
  }
  return specs;
}

boost::json::object build_bedrock_tool_config(const std::optional<std::vector<core::Tool>>& tools,
                                              const core::ToolChoice& choice,
                                              std::string_view model_id) {
  using Type = core::ToolChoice::Type;
  if (!tools || choice.type == Type::None) return {};
  std::vector<const core::FunctionTool*> selected;
  for (const auto& tool : *tools) {
    const auto* fn = std::get_if<core::FunctionTool>(&tool);
    if (!fn) continue;
    if (choice.type == Type::Tool && fn->name != choice.tool_name) continue;
    selected.push_back(fn);
  }
  if (selected.empty()) return {};

  js::object tool_choice;
  switch (choice.type) {
    case Type::Required:
      tool_choice["any"] = js::object();
      break;
    case Type::Tool: {
      js::object named;
      named["name"] = choice.tool_name;
      tool_choice["tool"] = std::move(named);
      break;
    }
    default:
      tool_choice["auto"] = js::object();
      break;
  }
  js::object config;
  config["tools"] = build_bedrock_tool_specs(selected, strict_allowed(model_id));
  config["toolChoice"] = std::move(tool_choice);
  return config;
}

}  // namespace welko::providers::bedrock
