/*
 * Checks read_generate_text_options against JSON text. Accepted inputs are read, turned into the
 * recorded value form through call_options_to_value and compared as strings. Rejected inputs are
 * matched against an expected message and error kind. The defaults test compares whole strings
 * with the dump of a value-initialised GenerateTextOptions. The accepted-values test only requires
 * a fragment to appear, so each case pins one member. Instructions and the abort signal, which the
 * value form does not carry, are checked on the read struct itself.
 */
#include "core/records/generate_options_reader.hpp"

#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "core/records/call_options.hpp"
#include "core/records/read_case.hpp"

namespace welko::core {
namespace {

using testing::kData;
using testing::kSyntax;
using testing::ReadFailure;

// The options as their recorded value form: every member the reader filled shows up.
std::string dump(GenerateTextOptions o) {
  // make_call_options gets an empty first argument, so only the generate options can differ
  // between two dumps. json::value_to_string then writes the value, so two dumps are equal exactly
  // when every recorded member matches.
  auto v = call_options_to_value(make_call_options({}, std::move(o)));
  return json::value_to_string(*v);
}

std::string dump_text(std::string_view text) {
  auto r = read_generate_text_options(text);
  // A failed read returns the message with an error prefix instead of a dump. It can never equal
  // kDefault, and the message shows up in the failed expectation.
  if (!r.ok()) return "error: " + r.error().message();
  return dump(std::move(r).value());
}

// Built once from a value-initialised GenerateTextOptions; every input in the defaults test must
// dump to exactly this string.
const std::string kDefault = dump(GenerateTextOptions{});

TEST(GenerateTextOptionsReader, DefaultsFromBlankNullAndEmpty) {
  // Keys are matched case-sensitively, so "Temperature" is an unknown key and is skipped along
  // with its value. Nested unknown values are skipped whole, and an explicit null leaves a member
  // at its default. The last input is the positional form with one null per member, twenty in all.
  const char* inputs[] = {"", "  \n\t", "null", " null\n", "{}", R"({"Temperature":1})",
                          R"({"x":[1,{"y":[]}],"z":null})",
                          // A key that names no member is skipped, even when repeated.
                          R"({"x":1,"x":2})", R"({"temperature":null})",
                          R"({"body_overrides":null,"tool_choice":null,"timeout":null})",
                          "[null,null,null,null,null,null,null,null,null,null,"
                          "null,null,null,null,null,null,null,null,null,null]"};
  for (const char* in : inputs) {
    // SCOPED_TRACE labels any failure with its input, since every input runs inside one test.
    SCOPED_TRACE(in);
    EXPECT_EQ(dump_text(in), kDefault);
  }
}

TEST(GenerateTextOptionsReader, AcceptedValues) {
  // Enum members read from a plain string or from a one-key object whose value is null. Timeout,
  // the Json response format and tools also read from a positional array. Unknown keys such as
  // strict, extra and x are dropped from the value form, and tool_choice is written with type
  // before toolName whatever the input order.
  struct Case {
    const char* input;
    const char* fragment;  // must appear in the recorded value form
  };
  // Most fragments end in a comma, so another member must follow; include_raw_chunks ends in a
  // closing brace because it is the last member written. Whole numbers given to float members come
  // back with .0. Integer members take the exact top of their type, 4294967295 for u32 and
  // 18446744073709551615 for u64. Repeated keys inside headers and provider_options keep the later
  // value instead of failing.
  const Case cases[] = {
      {R"({"temperature":1})", R"("temperature":1.0,)"},
      {R"({"top_k":40})", R"("top_k":40.0,)"},
      {R"({"top_k":0.5})", R"("top_k":0.5,)"},
      {R"({"presence_penalty":-1e-7})", R"("presence_penalty":-1e-7,)"},
      {R"({"max_output_tokens":4294967295})", R"("max_output_tokens":4294967295,)"},
      {R"({"max_retries":0})", R"("max_retries":0,)"},
      {R"({"seed":18446744073709551615})", R"("seed":18446744073709551615,)"},
      {R"({"stop_sequences":["a","\n"]})", R"("stop_sequences":["a","\n"],)"},
      {R"({"headers":{"x-a":"1","x-a":"2"}})", R"("headers":{"x-a":"2"},)"},
      {R"({"provider_options":{"openai":5,"openai":{"a":[1]}}})",
       R"("provider_options":{"openai":{"a":[1]}},)"},
      {R"({"provider_options":{"openai":5}})", R"("provider_options":{"openai":5},)"},
      {R"({"reasoning":"xhigh"})", R"("reasoning":"xhigh",)"},
      {R"({"reasoning":{"high":null}})", R"("reasoning":"high",)"},
      {R"({"reasoning":"provider-default"})", R"("reasoning":"provider-default",)"},
      {R"({"response_format":"Text"})", R"("response_format":"Text",)"},
      {R"({"response_format":{"Text":null}})", R"("response_format":"Text",)"},
      {R"({"response_format":{"Json":{}}})",
       R"("response_format":{"Json":{"schema":null,"name":null,"description":null}},)"},
      {R"({"response_format":{"Json":{"schema":{"type":"object"},"strict":true}}})",
       R"("response_format":{"Json":{"schema":{"type":"object"},"name":null,"description":null}},)"},
      {R"({"response_format":{"Json":[{"a":1},"n","d"]}})",
       R"("response_format":{"Json":{"schema":{"a":1},"name":"n","description":"d"}},)"},
      {R"({"timeout":{"total_ms":1000,"extra":true}})",
       R"("timeout":{"total_ms":1000,"first_chunk_ms":null,"chunk_ms":null},)"},
      {R"({"timeout":[1000,null,50]})",
       R"("timeout":{"total_ms":1000,"first_chunk_ms":null,"chunk_ms":50},)"},
      {R"({"body_overrides":{"n":1.0,"m":[true]}})", R"("body_overrides":{"n":1.0,"m":[true]},)"},
      {R"({"body_overrides":0})", R"("body_overrides":0,)"},
      {R"({"session_id":"s"})", R"("session_id":"s",)"},
      {R"({"include_raw_chunks":true})", R"("include_raw_chunks":true})"},
      {R"({"tool_choice":"required"})", R"("tool_choice":"required",)"},
      {R"({"tool_choice":"none"})", R"("tool_choice":"none",)"},
      {R"({"tool_choice":{"toolName":"search","type":"tool","x":1}})",
       R"("tool_choice":{"type":"tool","toolName":"search"},)"},
      {R"({"tools":[{"type":"function","name":"f","input_schema":{"type":"object"}}]})",
       R"("tools":[{"type":"function","name":"f","input_schema":{"type":"object"}}],)"},
      {R"({"tools":[{"name":"f","input_schema":null,"type":"function","description":null}]})",
       R"("tools":[{"type":"function","name":"f","input_schema":null}],)"},
      {R"({"tools":[{"type":"function","name":"f","description":"d","input_schema":{},"strict":false,"provider_options":{"a":{},"a":1},"input_examples":[{"q":1}],"x":0}]})",
       R"("tools":[{"type":"function","name":"f","description":"d","input_schema":{},"strict":false,"provider_options":{"a":1},"input_examples":[{"q":1}]}],)"},
      {R"({"tools":[["function","f",null,{},null]]})",
       R"("tools":[{"type":"function","name":"f","input_schema":{}}],)"},
      {R"({"tools":[{"type":"provider","id":"web","name":"s","args":null}]})",
       R"("tools":[{"type":"provider","id":"web","name":"s","args":null}],)"},
      {R"({"tools":[["provider","web","s",{"k":1}]]})",
       R"("tools":[{"type":"provider","id":"web","name":"s","args":{"k":1}}],)"},
      {R"({"tools":[]})", R"("tools":[],)"},
  };
  // Only the fragment is checked, so other members may hold anything; streaming out prints the
  // whole dump when the fragment is missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = dump_text(c.input);
    EXPECT_NE(out.find(c.fragment), std::string::npos) << out;
  }
}

TEST(GenerateTextOptionsReader, InstructionsAndSignalStayOutOfTheValueForm) {
  // Instructions are checked on the struct rather than in the value form. abort_signal and
  // include_raw_chunks stay empty when the input does not name them.
  auto r = read_generate_text_options(R"({"instructions":"be brief"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->instructions, "be brief");
  EXPECT_FALSE(r->abort_signal.has_value());
  EXPECT_FALSE(r->include_raw_chunks.has_value());
}

// A type error is reported even when later text is malformed, as in the temperature case before a
// bare colon, so reading stops at the first failure in input order. An enum written as an object
// needs exactly one key. A positional array longer than its struct fails as trailing characters, a
// shorter one as invalid length. tool_choice failures other than a bad string or type name share
// one untagged-enum message, and that includes a repeated type key.
TEST(GenerateTextOptionsReader, Failures) {
  // Each case gives the input, the expected message, a flag passed on to expect_failure, and the
  // error kind, kData or kSyntax. Struct fields may not repeat even with equal values, unlike map
  // keys. Integer members reject any float spelling, including 100.0, 1e3 and -0, and a tool
  // missing its tag reports the type field first.
  const ReadFailure cases[] = {
      {R"({"temperature":0.2,"temperature":0.2})", "duplicate field `temperature`", true, kData},
      {R"({"max_output_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32",
       true, kData},
      {R"({"max_output_tokens":-1})", "invalid value: integer `-1`, expected u32", true, kData},
      {R"({"max_output_tokens":100.0})", "invalid type: floating point `100.0`, expected u32", true,
       kData},
      // An exponent makes a float too, and "-0" is not the integer 0.
      {R"({"max_output_tokens":1e3})", "invalid type: floating point `1000.0`, expected u32", true,
       kData},
      {R"({"max_retries":-0})", "invalid type: floating point `-0.0`, expected u32", true, kData},
      {R"({"seed":1.0})", "invalid type: floating point `1.0`, expected u64", true, kData},
      {R"({"max_retries":"3"})", "invalid type: string \"3\", expected u32", true, kData},
      {R"({"seed":-1})", "invalid value: integer `-1`, expected u64", true, kData},
      {R"({"temperature":true})", "invalid type: boolean `true`, expected f64", true, kData},
      {R"({"temperature":true,"x":})", "invalid type: boolean `true`, expected f64", true, kData},
      {R"({"include_raw_chunks":1})", "invalid type: integer `1`, expected a boolean", true, kData},
      {R"({"timeout":5})", "invalid type: integer `5`, expected struct TimeoutConfiguration", true,
       kData},
      {R"({"timeout":[1000]})",
       "invalid length 1, expected struct TimeoutConfiguration with 3 elements", true, kData},
      {R"({"timeout":{"total_ms":-5}})", "invalid value: integer `-5`, expected u64", true, kData},
      {R"({"timeout":[1,2,3,4]})", "trailing characters", true, kSyntax},
      {R"({"timeout":{"chunk_ms":1,"chunk_ms":1}})", "duplicate field `chunk_ms`", true, kData},
      {R"({"response_format":"Json"})", "invalid type: unit variant, expected struct variant", true,
       kData},
      {R"({"response_format":"Xml"})", "unknown variant `Xml`, expected `Text` or `Json`", true,
       kData},
      {R"({"response_format":{"json":{}}})", "unknown variant `json`, expected `Text` or `Json`",
       true, kData},
      {R"({"response_format":{"Text":1}})", "invalid type: integer `1`, expected unit", true,
       kData},
      {R"({"response_format":{"Json":5}})",
       "invalid type: integer `5`, expected struct variant ResponseFormat::Json", true, kData},
      {R"({"response_format":{"Json":null}})",
       "invalid type: null, expected struct variant ResponseFormat::Json", true, kData},
      {R"({"response_format":{"Json":[{},"n"]}})",
       "invalid length 2, expected struct variant ResponseFormat::Json with 3 elements", true,
       kData},
      {R"({"response_format":{"Json":[{},"n","d",1]}})", "trailing characters", true, kSyntax},
      {R"({"response_format":{}})", "expected value", true, kSyntax},
      {R"({"response_format":7})", "expected value", true, kSyntax},
      {R"({"response_format":{"Text":null,"Json":{}}})", "expected value", true, kSyntax},
      {R"({"reasoning":"HIGH"})",
       "unknown variant `HIGH`, expected one of `provider-default`, `none`, `minimal`, `low`, "
       "`medium`, `high`, `xhigh`",
       true, kData},
      {R"({"reasoning":{"high":1}})", "invalid type: integer `1`, expected unit", true, kData},
      {R"({"reasoning":[]})", "expected value", true, kSyntax},
      {R"({"reasoning":{"high":null,"low":null}})", "expected value", true, kSyntax},
      {R"({"headers":{"x-a":1}})", "invalid type: integer `1`, expected a string", true, kData},
      {R"({"stop_sequences":"x"})", "invalid type: string \"x\", expected a sequence", true, kData},
      {R"("x")", "invalid type: string \"x\", expected struct GenerateTextOptions", true, kData},
      {"5", "invalid type: integer `5`, expected struct GenerateTextOptions", true, kData},
      {"true", "invalid type: boolean `true`, expected struct GenerateTextOptions", true, kData},
      {"[]", "invalid length 0, expected struct GenerateTextOptions with 20 elements", true, kData},
      {"[null,null,null,null,null,null,null,null,null,null,"
       "null,null,null,null,null,null,null,null,null,null,null]",
       "trailing characters", true, kSyntax},
      {"{} x", "trailing characters", true, kSyntax},
      {"null x", "trailing characters", true, kSyntax},
      {R"({"temperature":)", "EOF while parsing a value", true, kSyntax},
      // Tool choice.
      {R"({"tool_choice":"AUTO"})",
       "unknown toolChoice 'AUTO' (expected auto/none/required or {type:\"tool\",toolName})", true,
       kData},
      {R"({"tool_choice":{"type":"auto"}})", "unknown toolChoice type 'auto' (expected \"tool\")",
       true, kData},
      {R"({"tool_choice":{"type":"tool","toolName":null}})",
       "toolChoice {type:\"tool\"} requires a toolName field", true, kData},
      {R"({"tool_choice":{"type":"tool"}})", "toolChoice {type:\"tool\"} requires a toolName field",
       true, kData},
      {R"({"tool_choice":1})", "data did not match any variant of untagged enum Repr", true, kData},
      {R"({"tool_choice":true})", "data did not match any variant of untagged enum Repr", true,
       kData},
      {R"({"tool_choice":["tool","x"]})", "data did not match any variant of untagged enum Repr",
       true, kData},
      {R"({"tool_choice":{"toolName":"x"}})",
       "data did not match any variant of untagged enum Repr", true, kData},
      {R"({"tool_choice":{"type":1,"toolName":"x"}})",
       "data did not match any variant of untagged enum Repr", true, kData},
      {R"({"tool_choice":{"type":"tool","toolName":"a","type":"tool"}})",
       "data did not match any variant of untagged enum Repr", true, kData},
      // Tools.
      {R"({"tools":[{"type":"Function","name":"f","input_schema":{}}]})",
       "unknown variant `Function`, expected `function` or `provider`", true, kData},
      {R"({"tools":[{"name":"f","input_schema":{}}]})", "missing field `type`", true, kData},
      {R"({"tools":[{"type":"function","name":"f"}]})", "missing field `input_schema`", true,
       kData},
      {R"({"tools":[{"type":"function"}]})", "missing field `name`", true, kData},
      {R"({"tools":[{"type":"provider","id":"a","name":"b"}]})", "missing field `args`", true,
       kData},
      {R"({"tools":[{"type":"provider","name":"b","args":1}]})", "missing field `id`", true, kData},
      {R"({"tools":["x"]})", "invalid type: string \"x\", expected internally tagged enum Tool",
       true, kData},
      {R"({"tools":[null]})", "invalid type: null, expected internally tagged enum Tool", true,
       kData},
      {R"({"tools":[{"type":1}]})", "invalid type: integer `1`, expected variant identifier", true,
       kData},
      {R"({"tools":[{"type":"function","type":"provider"}]})", "duplicate field `type`", true,
       kData},
      {R"({"tools":[{"type":"function","name":"f","name":"g","input_schema":{}}]})",
       "duplicate field `name`", true, kData},
      {R"({"tools":[[]]})", "missing field `type`", true, kData},
      {R"({"tools":[["function","f"]]})",
       "invalid length 1, expected struct FunctionTool with 6 elements", true, kData},
      {R"({"tools":[["provider","a","b"]]})",
       "invalid length 2, expected struct ProviderTool with 3 elements", true, kData},
      {R"({"tools":[["provider","a","b",1,2]]})",
       "invalid length 4, expected 3 elements in sequence", true, kData},
      {R"({"tools":[{"type":"function","name":"f","input_schema":{},"strict":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean", true, kData},
      {R"({"tools":[{"type":"function","name":"f","input_schema":{},"provider_options":[]}]})",
       "invalid type: sequence, expected a map", true, kData},
  };
  // ASSERT_FALSE ends the test at the first input that reads successfully, since r.error() below
  // needs a failed result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_generate_text_options(c.input);
    ASSERT_FALSE(r.ok());
    testing::expect_failure(r.error(), c);
  }
}

}  // namespace
}  // namespace welko::core
