/*
 * Converts a caller's JSON Schema into the Gemini schema subset by walking it recursively.
 * `gemini_schema_from_json_schema` dispatches on the JSON kind, collapses empty object schemas,
 * and then copies a fixed set of keywords into a fresh object. It recurses into "properties",
 * "items", "allOf", "oneOf" and "anyOf", always with `is_root` false, so only the outermost call
 * can return null for an empty object schema. The two collect helpers strip null members from type
 * lists and null branches from "anyOf" lists, and their removal is recorded as "nullable".
 */
#include "providers/google/gemini_schema.hpp"

namespace welko::providers::google {
namespace {

using boost::json::array;
using boost::json::object;
using core::JsonValue;

// True only when `v` is non-null, is a string and equals `s`; a missing member or a non-string
// gives false.
bool is_string(const JsonValue* v, std::string_view s) {
  return v && v->is_string() && std::string_view(v->get_string()) == s;
}

// "type": "object", no (or empty, or non-object) "properties" and no "additionalProperties".
bool is_empty_object_schema(const object& o) {
  if (!is_string(o.if_contains("type"), "object")) return false;
  if (o.contains("additionalProperties")) return false;
  const JsonValue* props = o.if_contains("properties");
  return !props || !props->is_object() || props->get_object().empty();
}

// Each entry is converted as a non-root schema, so an empty object schema inside a list becomes
// {"type": "object"} rather than null.
array convert_all(const array& items) {
  array out;
  out.reserve(items.size());
  for (const JsonValue& item : items) out.push_back(gemini_schema_from_json_schema(item, false));
  return out;
}

// Sets `key`; an existing key keeps its place and takes the new value.
void set(object& o, std::string_view key, JsonValue value) {
  o.insert_or_assign(key, std::move(value));
}

}  // namespace

std::vector<const JsonValue*> collect_non_null_type_names(const array& types) {
  std::vector<const JsonValue*> out;
  for (const JsonValue& t : types) {
    if (!is_string(&t, "null")) out.push_back(&t);
  }
  return out;
}

std::vector<const JsonValue*> collect_non_null_schemas(const array& schemas) {
  std::vector<const JsonValue*> out;
  for (const JsonValue& s : schemas) {
    // Only an object branch whose "type" is the string "null" is skipped; non-object branches such
    // as `true` count as non-null and are kept.
    if (s.is_object() && is_string(s.get_object().if_contains("type"), "null")) continue;
    out.push_back(&s);
  }
  return out;
}

JsonValue gemini_schema_from_json_schema(const JsonValue& schema, bool is_root) {
  switch (schema.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::bool_:
      // Both `true` and `false` become the same object schema with empty "properties".
      return object{{"type", "boolean"}, {"properties", object{}}};
    case boost::json::kind::object:
      break;
    default:
      // Numbers, strings and arrays pass through unchanged.
      return schema;
  }
  const object& in = schema.get_object();
  if (is_empty_object_schema(in)) {
    // An empty object schema at the root means nothing to send; nested, it keeps only "type" and
    // any "description".
    if (is_root) return nullptr;
    object out{{"type", "object"}};
    if (const JsonValue* d = in.if_contains("description")) out.emplace("description", *d);
    return out;
  }

  object r;
  if (const JsonValue* v = in.if_contains("description")) set(r, "description", *v);
  if (const JsonValue* v = in.if_contains("required")) set(r, "required", *v);
  if (const JsonValue* v = in.if_contains("format")) set(r, "format", *v);
  // "const" becomes a one-value "enum"; a later "enum" key replaces it, because `set` overwrites.
  if (const JsonValue* v = in.if_contains("const")) set(r, "enum", array{*v});
  if (const JsonValue* v = in.if_contains("type")) {
    if (v->is_string()) {
      set(r, "type", *v);
    } else if (v->is_array()) {
      // For example, ["string", "null"] gives "anyOf": [{"type": "string"}] plus "nullable": true,
      // and ["null"] alone gives "type": "null". A "type" that is neither a string nor an array is
      // dropped.
      std::vector<const JsonValue*> names = collect_non_null_type_names(v->get_array());
      if (names.empty()) {
        set(r, "type", "null");
      } else {
        array any_of;
        for (const JsonValue* t : names) any_of.push_back(object{{"type", *t}});
        set(r, "anyOf", std::move(any_of));
        if (names.size() != v->get_array().size()) set(r, "nullable", true);
      }
    }
  }
  if (const JsonValue* v = in.if_contains("enum")) set(r, "enum", *v);
  // Keys keep their input order; a non-object "properties" is dropped.
  if (const JsonValue* v = in.if_contains("properties"); v && v->is_object()) {
    object props;
    for (const auto& kv : v->get_object()) {
      props.insert_or_assign(kv.key(), gemini_schema_from_json_schema(kv.value(), false));
    }
    set(r, "properties", std::move(props));
  }
  // An array under "items" is converted entry by entry; any other value is converted as one
  // schema.
  if (const JsonValue* v = in.if_contains("items")) {
    set(r, "items",
        v->is_array() ? JsonValue(convert_all(v->get_array()))
                      : gemini_schema_from_json_schema(*v, false));
  }
  if (const JsonValue* v = in.if_contains("allOf"); v && v->is_array()) {
    set(r, "allOf", convert_all(v->get_array()));
  }
  if (const JsonValue* v = in.if_contains("oneOf"); v && v->is_array()) {
    set(r, "oneOf", convert_all(v->get_array()));
  }
  if (const JsonValue* v = in.if_contains("anyOf"); v && v->is_array()) {
    const array& branches = v->get_array();
    std::vector<const JsonValue*> non_null = collect_non_null_schemas(branches);
    // With no null branch, every branch is converted as it stands.
    if (non_null.size() == branches.size()) {
      set(r, "anyOf", convert_all(branches));
    } else if (non_null.size() == 1) {
      // With exactly one non-null branch, that branch is flattened into `r`. For example,
      // [{"type": "string"}, {"type": "null"}] gives "type": "string" plus "nullable": true. Keys
      // that were already set, such as "description", take the branch's values.
      JsonValue c = gemini_schema_from_json_schema(*non_null[0], false);
      set(r, "nullable", true);
      if (c.is_object()) {
        for (auto& kv : c.get_object()) set(r, kv.key(), std::move(kv.value()));
      }
    } else {
      // This covers several non-null branches, and also a list made only of null branches, which
      // yields an empty "anyOf" with "nullable".
      array converted;
      for (const JsonValue* s : non_null) {
        converted.push_back(gemini_schema_from_json_schema(*s, false));
      }
      set(r, "anyOf", std::move(converted));
      set(r, "nullable", true);
    }
  }
  // "minLength" is the only validation keyword carried over; it is set last, so it follows every
  // merged "anyOf" key.
  if (const JsonValue* v = in.if_contains("minLength")) set(r, "minLength", *v);
  return r;
}

}  // namespace welko::providers::google
