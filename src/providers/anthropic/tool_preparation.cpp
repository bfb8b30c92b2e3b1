#include "providers/anthropic/tool_preparation.hpp"

#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {

std::optional<boost::json::object> map_tool_choice(const std::optional<core::ToolChoice>& choice,
                                                   bool disable_parallel) {
  boost::json::object out;
  using Type = core::ToolChoice::Type;
  if (!choice) {
    if (!disable_parallel) return std::nullopt;
    out.emplace("type", "auto");
  } else {
    switch (choice->type) {
      case Type::None:
        return std::nullopt;
      case Type::Auto:
        out.emplace("type", "auto");
        break;
      case Type::Required:
        out.emplace("type", "any");
        break;
      case Type::Tool:
        out.emplace("type", "tool");
        out.emplace("name", choice->tool_name);
        break;
    }
  }
  if (disable_parallel) out.emplace("disable_parallel_tool_use", true);
  return out;
}

boost::json::object convert_function_tool(const core::FunctionTool& tool, bool structured_outputs,
                                          bool strict_supported, bool tool_streaming,
                                          BetaSet& betas, std::vector<core::Warning>& warnings) {
  const core::JsonValue* opts = nullptr;
  if (tool.provider_options) {
    const core::JsonValue* a = tool.provider_options->if_contains("anthropic");
    if (a && a->is_object()) opts = a;
  }
  bool streaming = tool_streaming;
  std::optional<bool> defer_loading;
  const core::JsonValue* allowed_callers = nullptr;
  if (opts) {
    if (const auto* v = member(*opts, "eagerInputStreaming"); v && v->is_bool())
      streaming = v->get_bool();
    if (const auto* v = member(*opts, "deferLoading"); v && v->is_bool())
      defer_loading = v->get_bool();
    allowed_callers = member(*opts, "allowedCallers");
  }
  if (!strict_supported && tool.strict) {
    warnings.push_back(core::Warning::unsupported(
        "strict", "Tool '" + tool.name + "' has strict: " + (*tool.strict ? "true" : "false") +
                      ", but strict mode is not supported by this provider. The strict property "
                      "will be ignored."));
  }
  boost::json::object def;
  def.emplace("name", tool.name);
  def.emplace("input_schema", tool.input_schema);
  if (tool.description) def.emplace("description", *tool.description);
  if (streaming) def.emplace("eager_input_streaming", true);
  if (strict_supported && tool.strict) def.emplace("strict", *tool.strict);
  if (defer_loading) def.emplace("defer_loading", *defer_loading);
  if (allowed_callers) def.emplace("allowed_callers", *allowed_callers);
  if (tool.input_examples) {
    auto values = input_example_values(*tool.input_examples);
    def.emplace("input_examples", boost::json::array(values.begin(), values.end()));
  }
  if (structured_outputs) betas.emplace("structured-outputs-2025-11-13");
  if (allowed_callers || tool.input_examples) betas.emplace("advanced-tool-use-2025-11-20");
  return def;
}

ToolPreparation prepare_tools(const std::vector<core::Tool>& tools,
                              const std::optional<core::ToolChoice>& tool_choice,
                              bool disable_parallel, bool structured_outputs, bool strict_supported,
                              bool tool_streaming) {
  ToolPreparation out;
  if (tools.empty()) return out;
  std::vector<boost::json::object> defs;
  defs.reserve(tools.size());
  for (const core::Tool& tool : tools) {
    if (const auto* p = std::get_if<core::ProviderTool>(&tool)) {
      auto def = convert_provider_tool(p->id, p->args, out.betas);
      if (!def) {
        out.warnings.push_back(core::Warning::unsupported("provider-defined tool " + p->id));
        continue;
      }
      defs.push_back(std::move(*def));
    } else {
      defs.push_back(convert_function_tool(std::get<core::FunctionTool>(tool), structured_outputs,
                                           strict_supported, tool_streaming, out.betas,
                                           out.warnings));
    }
  }
  if (tool_choice && tool_choice->type == core::ToolChoice::Type::None) return out;
  out.tools = std::move(defs);
  out.tool_choice = map_tool_choice(tool_choice, disable_parallel);
  return out;
}

}  // namespace welko::providers::anthropic
