/*
 * Table test of turning a JSON Schema value into the schema form sent to Gemini. Each case gives
 * the input text, whether it sits at the root, and the expected output text.
 */
#include "providers/google/gemini_schema.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::google {
namespace {

struct Case {
  const char* name;
  const char* schema;
  // At the root, an object schema with no properties and nothing else becomes null. Nested, it
  // stays as a bare object type that keeps its description.
  bool is_root;
  const char* expected;
};

// A type list becomes anyOf without "null", adding nullable:true when null was listed; a list of
// only null, or an empty one, becomes type null. An anyOf of one schema plus null merges into that
// schema with nullable.
TEST(GeminiSchemaFromJsonSchema, Table) {
  // Output keys follow a fixed order, not the input's. Title, default, pattern, maxLength,
  // minimum, additionalProperties and $ref are dropped; description, required, format and
  // minLength stay. Const becomes a one-item enum unless enum exists, and true becomes a boolean
  // type. Non-object values pass through, arrays unconverted. A non-array allOf and non-object
  // properties are ignored.
  static const Case kCases[] = {
      {"empty object at root", R"({"type":"object","properties":{}})", true, "null"},
      {"empty object nested", R"({"type":"object","properties":{}})", false,
       R"({"type":"object"})"},
      {"empty object nested keeps description",
       R"({"type":"object","description":"d","title":"t"})", false,
       R"({"type":"object","description":"d"})"},
      {"additionalProperties makes it non-empty",
       R"({"type":"object","additionalProperties":false})", true, R"({"type":"object"})"},
      {"no type is no empty object schema", "{}", true, "{}"},
      {"null", "null", true, "null"},
      {"boolean schema", "true", false, R"({"type":"boolean","properties":{}})"},
      {"number passes", "5", true, "5"},
      {"array passes unconverted", R"([{"type":"null"}])", true, R"([{"type":"null"}])"},
      {"nullable type list", R"({"type":["string","null"]})", true,
       R"({"anyOf":[{"type":"string"}],"nullable":true})"},
      {"type list without null", R"({"type":["string","integer"]})", true,
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {"only null in type list", R"({"type":["null"]})", true, R"({"type":"null"})"},
      {"empty type list", R"({"type":[]})", true, R"({"type":"null"})"},
      {"anyOf one schema and null merges", R"({"anyOf":[{"type":"string"},{"type":"null"}]})", true,
       R"({"nullable":true,"type":"string"})"},
      {"anyOf two schemas and null",
       R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"null"}]})", true,
       R"({"anyOf":[{"type":"string"},{"type":"integer"}],"nullable":true})"},
      {"anyOf only null", R"({"anyOf":[{"type":"null"}]})", true,
       R"({"anyOf":[],"nullable":true})"},
      {"anyOf without null", R"({"anyOf":[{"type":"string","default":"x"},{"type":"integer"}]})",
       true, R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {"const", R"({"const":3})", true, R"({"enum":[3]})"},
      {"enum replaces const in place", R"({"type":"string","enum":["a","b"],"const":"a"})", true,
       R"({"enum":["a","b"],"type":"string"})"},
      {"reference only", R"({"$ref":"#/$defs/x"})", true, "{}"},
      {"keyword order and drops",
       R"({"minLength":1,"type":"string","format":"date","pattern":"x","required":["z","a"],"description":"d","maxLength":3})",
       true,
       R"({"description":"d","required":["z","a"],"format":"date","type":"string","minLength":1})"},
      {"properties keep order and recurse",
       R"({"type":"object","properties":{"z":{"type":"integer","minimum":0},"a":{"type":"object","properties":{}}},"required":["z"],"additionalProperties":false})",
       true,
       R"({"required":["z"],"type":"object","properties":{"z":{"type":"integer"},"a":{"type":"object"}}})"},
      {"items object and array", R"({"type":"array","items":{"type":["number","null"]}})", true,
       R"({"type":"array","items":{"anyOf":[{"type":"number"}],"nullable":true}})"},
      {"items tuple", R"({"items":[true,null]})", true,
       R"({"items":[{"type":"boolean","properties":{}},null]})"},
      {"non-array allOf ignored, array converted",
       R"({"allOf":{"type":"x"},"oneOf":[{"const":1}]})", true, R"({"oneOf":[{"enum":[1]}]})"},
      {"non-object properties ignored",
       R"({"type":"object","properties":[1],"additionalProperties":true})", true,
       R"({"type":"object"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Outputs compare as JSON text, so key order is part of every expectation.
    EXPECT_EQ(test::text(gemini_schema_from_json_schema(test::json(c.schema), c.is_root)),
              c.expected);
  }
}

}  // namespace
}  // namespace welko::providers::google
