#pragma once
// Tools a model may call, and the tool choice of a call. Plain owned values.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/record_types.hpp"

namespace welko::core {

// A tool the caller defines.
struct FunctionTool {
  std::string name;
  std::optional<std::string> description;
  JsonValue input_schema;  // JSON Schema of the arguments, passed on unchanged; null allowed
  std::optional<bool> strict;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<std::vector<JsonValue>> input_examples;
};

// A tool a provider implements itself (for example a built-in search).
struct ProviderTool {
  std::string id;  // the provider's tool identifier
  std::string name;
  JsonValue args;
};

// JSON: an object with "type" "function" or "provider" and the record's members.
using Tool = std::variant<FunctionTool, ProviderTool>;

struct ToolChoice {
  enum class Type : std::uint8_t { Auto = 0, None, Required, Tool };
  Type type = Type::Auto;
  std::string tool_name;  // only for Type::Tool (JSON key "toolName")

  static ToolChoice auto_() { return {}; }
  static ToolChoice tool(std::string name) { return {Type::Tool, std::move(name)}; }
  bool operator==(const ToolChoice&) const = default;
};

// Value forms (for recorded call options); cannot fail.
// {"type":"function","name":...,"description"?,"input_schema":...,"strict"?,
//  "provider_options"?,"input_examples"?} (absent optional members left out) or
// {"type":"provider","id":...,"name":...,"args":...}.
JsonValue tool_to_value(const Tool& tool);
// "auto" | "none" | "required" | {"type":"tool","toolName":...}.
JsonValue tool_choice_to_value(const ToolChoice& choice);

}  // namespace welko::core
