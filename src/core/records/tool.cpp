/*
 * Turns a Tool or ToolChoice into a boost::json value for recorded call options. A tool becomes an
 * object tagged by "type" with absent optional members left out, and a tool choice becomes a bare
 * word or a {type, toolName} object.
 */
#include "core/records/tool.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace welko::core {

JsonValue tool_to_value(const Tool& tool) {
  boost::json::object o;
  // Tool has only two alternatives, so when this is not a FunctionTool the std::get below holds a
  // ProviderTool and cannot throw.
  if (const auto* f = std::get_if<FunctionTool>(&tool)) {
    o.emplace("type", "function");
    o.emplace("name", f->name);
    if (f->description) o.emplace("description", *f->description);
    o.emplace("input_schema", f->input_schema);
    if (f->strict) o.emplace("strict", *f->strict);
    if (f->provider_options) o.emplace("provider_options", *f->provider_options);
    if (f->input_examples) {
      o.emplace("input_examples",
                boost::json::array(f->input_examples->begin(), f->input_examples->end()));
    }
  } else {
    const auto& p = std::get<ProviderTool>(tool);
    o.emplace("type", "provider");
    o.emplace("id", p.id);
    o.emplace("name", p.name);
    o.emplace("args", p.args);
  }
  return o;
}

JsonValue tool_choice_to_value(const ToolChoice& choice) {
  switch (choice.type) {
    case ToolChoice::Type::Auto:
      return "auto";
    case ToolChoice::Type::None:
      return "none";
    case ToolChoice::Type::Required:
      return "required";
    case ToolChoice::Type::Tool:
      // Only Type::Tool leaves the switch to build the object form. Its key is the camelCase
      // "toolName" that the reader also accepts.
      break;
  }
  boost::json::object o;
  o.emplace("type", "tool");
  o.emplace("toolName", choice.tool_name);
  return o;
}

}  // namespace welko::core
