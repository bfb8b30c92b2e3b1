#pragma once
// Reading Tool and ToolChoice from the options text.

#include <optional>

#include "core/json/json_reader.hpp"
#include "core/records/member_fields.hpp"
#include "core/records/tool.hpp"

namespace welko::core {

// A tool: an object whose "type" is "function" or "provider" (anywhere among the members), or an
// array of the tag then the fields in order (a function tool's trailing provider_options and
// input_examples may be left off). Standard reader texts ("missing field `type`", "unknown variant
// `Function`, expected `function` or `provider`", ...). Writes only on success.
bool read(json::Reader& r, Tool& out);

// A non-null tool choice ("auto", "none", "required" or {"type":"tool","toolName":"x"}); callers
// read std::optional<ToolChoice>, for which null means no choice. Besides the reader's texts:
// "unknown toolChoice '{}' (expected auto/none/required or {type:\"tool\",toolName})",
// "toolChoice {type:\"tool\"} requires a toolName field",
// "unknown toolChoice type '{}' (expected \"tool\")", and for any other shape
// "data did not match any variant of untagged enum Repr". Writes only on success.
bool read(json::Reader& r, ToolChoice& out);

// ProviderOptionsMap members: an object whose values are any JSON value; a repeated key keeps the
// later value. Expected "a map".
bool read_provider_options_map(json::Reader& r, ProviderOptionsMap& out);
// The same for an optional member: null is absent. Writes only on success.
bool read_provider_options_map(json::Reader& r, std::optional<ProviderOptionsMap>& out);

// The read_members field reader for records holding provider options: lookup finds no `read` for
// a ProviderOptionsMap (a boost::json::object), so that member goes by read_provider_options_map.
struct ReadOptionsField : ReadField {
  using ReadField::operator();
  bool operator()(json::Reader& r, std::optional<ProviderOptionsMap>& out) const {
    return read_provider_options_map(r, out);
  }
};

}  // namespace welko::core
