/*
 * Reads Tool, ToolChoice and provider options maps from the options text through the json::Reader
 * combinators. Constant descriptors give each record's field names and error labels. read_tagged
 * picks the Tool alternative by its "type" tag, and read_members fills a local record that is
 * moved into `out` only once every field has read. A tool choice is first matched for shape by
 * read_untagged, as either a string or a {type, toolName} object, and its meaning is checked only
 * after that.
 */
#include "core/records/tool_reader.hpp"

#include <boost/json/value.hpp>

namespace welko::core {

namespace {

using json::Field;
using json::Presence;
using json::StructDesc;

// The position of a tag here is the index handed to the read_tagged callback: 0 is function, and
// any other index is provider.
constexpr std::string_view kToolTags[] = {"function", "provider"};
constexpr json::TaggedDesc kTool{"type", "internally tagged enum Tool", kToolTags};

// The order of these fields is the order of the array form and must match the member pointers
// given to read_members below.
constexpr Field kFunctionFields[] = {{"name"},
                                     {"description", Presence::Optional},
                                     {"input_schema"},
                                     {"strict", Presence::Optional},
                                     {"provider_options", Presence::Default},
                                     {"input_examples", Presence::Default}};
constexpr StructDesc kFunctionTool{"struct FunctionTool", "struct FunctionTool with 6 elements",
                                   kFunctionFields};
constexpr Field kProviderFields[] = {{"id"}, {"name"}, {"args"}};
constexpr StructDesc kProviderTool{"struct ProviderTool", "struct ProviderTool with 3 elements",
                                   kProviderFields};

// The object alternative of a tool choice. Untagged struct alternatives take no array form.
constexpr Field kReprToolFields[] = {{"type"}, {"toolName", Presence::Optional}};
constexpr StructDesc kReprTool{"struct variant Repr::Tool",
                               "struct variant Repr::Tool with 2 elements", kReprToolFields};

}  // namespace

// Each value is read as a whole JSON value. insert_or_assign makes a repeated key keep the later
// value, and a value that fails to read makes the callback return false.
bool read_provider_options_map(json::Reader& r, ProviderOptionsMap& out) {
  return json::read_map(r, [&](json::Reader& e, std::string_view key) {
    boost::json::value v;
    if (!e.read_value(v)) return false;
    out.insert_or_assign(key, std::move(v));
    return true;
  });
}

bool read_provider_options_map(json::Reader& r, std::optional<ProviderOptionsMap>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  // A non-null value is read into a local map, so `out` is only replaced after the whole map has
  // read.
  if (!r.ok()) return false;
  ProviderOptionsMap m;
  if (!read_provider_options_map(r, m)) return false;
  out = std::move(m);
  return true;
}

bool read(json::Reader& r, Tool& out) {
  return json::read_tagged(r, kTool, [&](json::Reader& c, std::size_t tag) {
    if (tag == 0) {
      FunctionTool t;
      // ReadOptionsField sends provider_options to read_provider_options_map, because ordinary
      // lookup finds no `read` for that map type.
      if (!read_members<kFunctionTool, &FunctionTool::name, &FunctionTool::description,
                        &FunctionTool::input_schema, &FunctionTool::strict,
                        &FunctionTool::provider_options, &FunctionTool::input_examples>(
              c, t, ReadOptionsField{})) {
        return false;
      }
      out = std::move(t);
      return true;
    }
    ProviderTool t;
    if (!read_members<kProviderTool, &ProviderTool::id, &ProviderTool::name, &ProviderTool::args>(
            c, t)) {
      return false;
    }
    out = std::move(t);
    return true;
  });
}

bool read(json::Reader& r, ToolChoice& out) {
  using json::read;
  // Read the shape first (a word, or the {type, toolName} object); what it means is checked after,
  // so that shape failures all report the one untagged message.
  std::optional<std::string> word;
  std::string type;
  std::optional<std::string> tool_name;
  const bool shaped = json::read_untagged(
      r, "Repr",
      {[&](json::Reader& a) {
         std::string s;
         if (!read(a, s)) return false;
         word = std::move(s);
         return true;
       },
       [&](json::Reader& a) {
         // Anything that is not an object, such as an array, is rejected here with the struct's
         // expected text. This is why the object alternative has no array form.
         if (a.peek() != json::Kind::Object) return a.fail_invalid_type(kReprTool.expected);
         std::string t;
         std::optional<std::string> name;
         if (!json::read_struct(a, kReprTool, [&](json::Reader& f, std::size_t i) {
               // Field index 0 is "type" and index 1 is "toolName", following kReprToolFields.
               return i == 0 ? read(f, t) : read(f, name);
             })) {
           return false;
         }
         type = std::move(t);
         tool_name = std::move(name);
         return true;
       }});
  if (!shaped) return false;
  // A string that is not one of the three words matches the shape but fails here with its own
  // message, not the untagged one.
  if (word) {
    if (*word == "auto") {
      out = ToolChoice{ToolChoice::Type::Auto, {}};
    } else if (*word == "none") {
      out = ToolChoice{ToolChoice::Type::None, {}};
    } else if (*word == "required") {
      out = ToolChoice{ToolChoice::Type::Required, {}};
    } else {
      return r.fail("unknown toolChoice '" + *word +
                    "' (expected auto/none/required or {type:\"tool\",toolName})");
    }
    return true;
  }
  // For example, {"type":"tool","toolName":"search"} yields ToolChoice::tool("search"), while
  // {"type":"tool"} passes this check and fails on the missing toolName.
  if (type != "tool") {
    return r.fail("unknown toolChoice type '" + type + "' (expected \"tool\")");
  }
  if (!tool_name) return r.fail("toolChoice {type:\"tool\"} requires a toolName field");
  out = ToolChoice::tool(std::move(*tool_name));
  return true;
}

}  // namespace welko::core
