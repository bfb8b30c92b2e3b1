#pragma once
// Converting a caller's JSON Schema into the schema subset the Gemini API accepts (an OpenAPI
// dialect): "description", "required", "format", "const" (as "enum"), "type" (a type list becomes
// "anyOf" plus "nullable"), "enum", "properties", "items", "allOf", "oneOf", "anyOf" (a null
// branch becomes "nullable") and "minLength" are kept; every other keyword is dropped, references
// included (never followed). Output objects keep insertion order. Pure; never fails; any thread.
//
// Recursion follows the input's nesting, which the JSON reader already bounds (127 levels), so no
// depth limit of its own.

#include <vector>

#include "core/records/record_types.hpp"

namespace welko::providers::google {

// The converted schema; JSON null means "no schema to send" (only for an empty object schema at
// the root, or a null input).
core::JsonValue gemini_schema_from_json_schema(const core::JsonValue& schema, bool is_root);

// The members of a type list that are not the string "null", in order.
std::vector<const core::JsonValue*> collect_non_null_type_names(const boost::json::array& types);
// The members of an "anyOf" list that are not an object whose "type" is the string "null".
std::vector<const core::JsonValue*> collect_non_null_schemas(const boost::json::array& schemas);

}  // namespace welko::providers::google
