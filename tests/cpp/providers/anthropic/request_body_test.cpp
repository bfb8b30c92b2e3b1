/*
 * Checks that build_anthropic_request turns a model id, call options given as JSON text and a
 * stream flag into an exact request body, a warnings list and a set of beta names. Each table row
 * is built into a request, and all three outputs are compared as text, so key order and number
 * formatting in the body matter as much as the values. Separate tests cover rejected inputs, the
 * recursive null stripper and the legacy model id check.
 */
#include "providers/anthropic/request_body.hpp"

#include <gtest/gtest.h>

#include "anthropic_test_support.hpp"
#include "providers/anthropic/model_capabilities.hpp"
#include "support/json_text.hpp"

namespace welko::providers::anthropic {
namespace {

using test::call_options;
using test::kHi;
using test::warnings_text;

// One row of the capability table: a model id and an options JSON, plus the body, warnings and
// betas that row must produce.
struct Case {
  const char* name;
  const char* model;
  // Options use the caller's snake_case keys at the top level, while keys under
  // provider_options.anthropic are camelCase and come out snake_case in the body.
  const char* options;
  const char* body;  // without the leading model and messages keys (prefix added below)
  // The defaults describe the common row, which has no warnings, no betas and is not streaming.
  const char* warnings = "[]";
  const char* betas = "";
  bool stream = false;
};

// This is the expected serialization of the single user text message that every row sends through
// kHi. It sits between the model key and the rest of the body in every expected string.
#define MSG R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])"

// Joins beta names with commas in iteration order and gives an empty string for an empty set. The
// expected strings are written in ascending order, so they match only if BetaSet iterates in that
// order.
std::string joined(const BetaSet& betas) {
  std::string out;
  for (const auto& b : betas) out += (out.empty() ? "" : ",") + b;
  return out;
}

// Rows also fix precedence. An explicit effort or thinking provider option overrides what
// reasoning would set, and a disabled thinking option drops the effort that reasoning mapped. A
// non-string effort is ignored, and an unrecognized thinking type counts as off. Unknown ids are
// limited to 4096 tokens, or to 128000 for claude-prefixed ids, with a Compatibility warning.
TEST(BuildAnthropicRequest, CapabilitiesThinkingAndOptions) {
  // Worked numbers: with thinking enabled, max_tokens is the base limit plus the budget, so 64000
  // + 2000 = 66000, and a caller max of 1000 gives 1000 + 38400 = 39400. A zero budget leaves
  // 64000, and 4294967295 + 2000 stays at 4294967295 instead of wrapping. A negative budget
  // becomes 1024 with a warning, giving 65024. Effort values a model lacks are mapped, xhigh to
  // max and minimal to low, with a Compatibility warning.
  static const Case kCases[] = {
      {"plain 4-5", "claude-sonnet-4-5", "{}", R"("max_tokens":64000,"stream":false})"},
      {"stream flag", "claude-haiku-4-5", "{}", R"("max_tokens":64000,"stream":true})", "[]", "",
       true},
      {"adaptive high", "claude-opus-4-6", R"({"reasoning":"high"})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})"},
      {"adaptive xhigh maps to max", "claude-opus-4-6", R"({"reasoning":"xhigh"})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})",
       R"([{"Compatibility":{"feature":"reasoning","details":"reasoning \"xhigh\" is not directly supported by this model. mapped to effort \"max\"."}}])"},
      {"xhigh kept on opus-5", "claude-opus-5", R"({"reasoning":"xhigh"})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"}})"},
      {"minimal maps to low", "claude-opus-5", R"({"reasoning":"minimal"})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"adaptive"},"output_config":{"effort":"low"}})",
       R"([{"Compatibility":{"feature":"reasoning","details":"reasoning \"minimal\" is not directly supported by this model. mapped to effort \"low\"."}}])"},
      {"budget from ceiling", "claude-sonnet-4-5", R"({"reasoning":"high"})",
       R"("max_tokens":102400,"stream":false,"thinking":{"type":"enabled","budget_tokens":38400}})"},
      {"budget over caller max", "claude-sonnet-4-5",
       R"({"reasoning":"high","max_output_tokens":1000})",
       R"("max_tokens":39400,"stream":false,"thinking":{"type":"enabled","budget_tokens":38400}})"},
      {"budget raised to 1024", "claude-3-haiku-20240307", R"({"reasoning":"minimal"})",
       R"("max_tokens":5120,"stream":false,"thinking":{"type":"enabled","budget_tokens":1024}})"},
      {"reasoning none", "claude-opus-4-6", R"({"reasoning":"none"})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"disabled"}})"},
      {"provider default", "claude-opus-4-6", R"({"reasoning":"provider-default"})",
       R"("max_tokens":128000,"stream":false})"},
      {"effort option wins over reasoning", "claude-sonnet-4-5",
       R"({"reasoning":"high","provider_options":{"anthropic":{"effort":"low"}}})",
       R"("max_tokens":64000,"stream":false,"output_config":{"effort":"low"}})"},
      {"effort of another type is absent", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"effort":3}}})",
       R"("max_tokens":64000,"stream":false})"},
      {"thinking option wins, effort kept", "claude-opus-4-6",
       R"({"reasoning":"high","provider_options":{"anthropic":{"thinking":{"type":"adaptive","display":"x"}}}})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"adaptive","display":"x"},"output_config":{"effort":"high"}})"},
      {"disabled thinking drops mapped effort", "claude-opus-4-6",
       R"({"reasoning":"high","provider_options":{"anthropic":{"thinking":{"type":"disabled"}}}})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"disabled"}})"},
      {"enabled without budget", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"thinking":{"type":"enabled","budgetTokens":-5}}}})",
       R"("max_tokens":65024,"stream":false,"thinking":{"type":"enabled","budget_tokens":1024}})",
       R"([{"Compatibility":{"feature":"extended thinking","details":"thinking budget is required when thinking is enabled. using default budget of 1024 tokens."}}])"},
      {"budget zero keeps max_tokens", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"thinking":{"type":"enabled","budgetTokens":0}}}})",
       R"("max_tokens":64000,"stream":false,"thinking":{"type":"enabled","budget_tokens":0}})"},
      {"unknown thinking type sends sampling", "claude-sonnet-4-5",
       R"({"temperature":0.5,"provider_options":{"anthropic":{"thinking":{"type":"on"}}}})",
       R"("max_tokens":64000,"stream":false,"temperature":0.5})"},
      {"sampling dropped with thinking", "claude-sonnet-4-5",
       R"({"temperature":0.5,"top_p":0.9,"provider_options":{"anthropic":{"thinking":{"type":"enabled","budgetTokens":2000}}}})",
       R"("max_tokens":66000,"stream":false,"thinking":{"type":"enabled","budget_tokens":2000}})",
       R"([{"Unsupported":{"feature":"temperature","details":"temperature is not supported when thinking is enabled"}},{"Unsupported":{"feature":"topP","details":"topP is not supported when thinking is enabled"}}])"},
      {"no sampling params", "claude-opus-5", R"({"temperature":1,"top_k":3,"top_p":0.5})",
       R"("max_tokens":128000,"stream":false})",
       R"([{"Unsupported":{"feature":"temperature","details":"temperature is not supported by claude-opus-5 and will be ignored"}},{"Unsupported":{"feature":"topK","details":"topK is not supported by claude-opus-5 and will be ignored"}},{"Unsupported":{"feature":"topP","details":"topP is not supported by claude-opus-5 and will be ignored"}}])"},
      {"sampling order and floats", "claude-sonnet-4-5",
       R"({"top_k":40,"top_p":0.5,"temperature":0})",
       R"("max_tokens":64000,"stream":false,"temperature":0.0,"top_p":0.5,"top_k":40.0})"},
      {"effort capped without thinking", "claude-opus-5",
       R"({"provider_options":{"anthropic":{"thinking":{"type":"disabled"},"effort":"max"}}})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"disabled"},"output_config":{"effort":"high"}})",
       R"([{"Unsupported":{"feature":"providerOptions.anthropic.effort","details":"effort 'max' is not supported by claude-opus-5 when thinking is disabled. The effort has been lowered to 'high'."}}])"},
      {"effort not capped on row 2", "claude-opus-4-7",
       R"({"provider_options":{"anthropic":{"thinking":{"type":"disabled"},"effort":"max"}}})",
       R"("max_tokens":128000,"stream":false,"thinking":{"type":"disabled"},"output_config":{"effort":"max"}})"},
      {"unknown model", "gpt-4", "{}", R"("max_tokens":4096,"stream":false})",
       R"([{"Compatibility":{"feature":"maxOutputTokens","details":"The model \"gpt-4\" is unknown. The max output tokens have been limited to 4096. Set maxOutputTokens explicitly to override this limit."}}])"},
      {"generic claude id", "claude-future-9", "{}", R"("max_tokens":128000,"stream":false})",
       R"([{"Compatibility":{"feature":"maxOutputTokens","details":"The model \"claude-future-9\" is unknown. The max output tokens have been limited to 128000. Set maxOutputTokens explicitly to override this limit."}}])"},
      {"legacy id", "claude-2.1", R"({"max_output_tokens":10})",
       R"("max_tokens":10,"stream":false})"},
      {"max plus budget saturates", "claude-sonnet-4-5",
       R"({"max_output_tokens":4294967295,"provider_options":{"anthropic":{"thinking":{"type":"enabled","budgetTokens":2000}}}})",
       R"("max_tokens":4294967295,"stream":false,"thinking":{"type":"enabled","budget_tokens":2000}})"},
      {"stop sequences", "claude-sonnet-4-5", R"({"stop_sequences":[]})",
       R"("max_tokens":64000,"stream":false,"stop_sequences":[]})"},
      {"mcp servers", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"mcpServers":[{"type":"url","name":"n","url":"u","authorizationToken":"t","toolConfiguration":{"enabled":true,"allowedTools":["a"]}},{"name":"m"}]}}})",
       R"("max_tokens":64000,"stream":false,"mcp_servers":[{"type":"url","name":"n","url":"u","authorization_token":"t","tool_configuration":{"allowed_tools":["a"],"enabled":true}},{"name":"m"}]})",
       "[]", "mcp-client-2025-04-04"},
      {"empty mcp servers", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"mcpServers":[]}}})",
       R"("max_tokens":64000,"stream":false})"},
      {"container id", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"container":{"id":"c1"}}}})",
       R"("max_tokens":64000,"stream":false,"container":"c1"})"},
      {"container text ignored", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"container":"c1"}}})",
       R"("max_tokens":64000,"stream":false})"},
      {"skills without code execution", "claude-sonnet-4-5",
       R"({"provider_options":{"anthropic":{"container":{"skills":[{"type":"anthropic","skillId":"pptx","version":null},{"type":"custom","providerReference":{"anthropic":"sk-1"},"version":"2"},{}]}}}})",
       R"("max_tokens":64000,"stream":false,"container":{"skills":[{"type":"anthropic","skill_id":"pptx"},{"type":"custom","skill_id":"sk-1","version":"2"},{"type":"","skill_id":null}]}})",
       R"([{"Other":{"message":"code execution tool is required when using skills"}}])",
       "code-execution-2025-08-25,files-api-2025-04-14,skills-2025-10-02"},
      {"override removes a key", "claude-sonnet-4-5",
       R"({"stop_sequences":["x"],"body_overrides":{"max_tokens":null,"extra":{"a":1}}})",
       R"("stop_sequences":["x"],"stream":false,"extra":{"a":1}})"},
  };
  // SCOPED_TRACE labels any failure with the row name. ASSERT_TRUE returns from the whole test on
  // a failed build, so the rows after it go unchecked.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = build_anthropic_request(c.model, call_options(kHi, c.options), c.stream);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The comparison is exact text. The "sampling order and floats" row depends on this: it
    // expects temperature, top_p and top_k in that order, with the integer inputs written as 0.0
    // and 40.0.
    EXPECT_EQ(welko::test::text(r->body),
              std::string(R"({"model":")") + c.model + "\"," MSG "," + c.body);
    EXPECT_EQ(warnings_text(r->warnings), c.warnings);
    // Betas follow from the options. MCP servers add the MCP client beta, and skills add three
    // betas even though a warning reports that the code execution tool is missing.
    EXPECT_EQ(joined(r->betas), c.betas);
  }
}

// Every row uses claude-sonnet-4-5, so its 64000 limit is fixed in the expected prefix and only
// the tools, tool choice and stream flag vary.
TEST(BuildAnthropicRequest, ToolsAndToolChoice) {
  // A function tool in caller form. In the body its "type" key is dropped and the other keys are
  // kept.
  constexpr const char* kWeather =
      R"({"type":"function","name":"weather","input_schema":{"type":"object"},"description":"d"})";
  struct ToolCase {
    const char* name;
    std::string options;
    bool stream;
    // Holds the body keys that follow "stream". An empty tail means tools and tool_choice are left
    // out entirely, as in the row with tool_choice "none".
    const char* tail;
    const char* warnings = "[]";
    const char* betas = "";
  };
  const std::string w = kWeather;
  // Streaming function tools get eager_input_streaming true unless toolStreaming is false, and
  // "required" becomes type "any". Provider tools with unknown ids are left out with an
  // Unsupported warning, which can leave an empty tools array while a named tool_choice still goes
  // through. Known provider tools get fixed names and snake_case args, null args yield only name
  // and type, and maxUses 3 wins over a literal max_uses 9.
  const ToolCase kCases[] = {
      {"function tool, streaming", R"({"tools":[)" + w + "]}", true,
       R"("tools":[{"name":"weather","input_schema":{"type":"object"},"description":"d","eager_input_streaming":true}],"tool_choice":{"type":"auto"})",
       "[]", "structured-outputs-2025-11-13"},
      {"tool streaming off",
       R"({"tools":[)" + w + R"(],"provider_options":{"anthropic":{"toolStreaming":false}}})", true,
       R"("tools":[{"name":"weather","input_schema":{"type":"object"},"description":"d"}],"tool_choice":{"type":"auto"})",
       "[]", "structured-outputs-2025-11-13"},
      {"eager on a whole call, strict, parallel off",
       R"({"tools":[{"type":"function","name":"f","input_schema":{},"strict":false,"provider_options":{"anthropic":{"eagerInputStreaming":true,"deferLoading":true,"allowedCallers":null}},"input_examples":[{"input":{"a":1}},{"b":2}]}],"tool_choice":"required","provider_options":{"anthropic":{"disableParallelToolUse":true}}})",
       false,
       R"("tools":[{"name":"f","input_schema":{},"eager_input_streaming":true,"strict":false,"defer_loading":true,"input_examples":[{"a":1},{"b":2}]}],"tool_choice":{"type":"any","disable_parallel_tool_use":true})",
       "[]", "advanced-tool-use-2025-11-20,structured-outputs-2025-11-13"},
      {"choice none keeps warnings",
       R"({"tools":[{"type":"provider","id":"anthropic.Bash_20241022","name":"b","args":{}}],"tool_choice":"none"})",
       false, "",
       R"([{"Unsupported":{"feature":"provider-defined tool anthropic.Bash_20241022","details":null}}])"},
      {"only unknown provider tools",
       R"({"tools":[{"type":"provider","id":"x","name":"b","args":{}}],"tool_choice":{"type":"tool","toolName":"b"}})",
       false, R"("tools":[],"tool_choice":{"type":"tool","name":"b"})",
       R"([{"Unsupported":{"feature":"provider-defined tool x","details":null}}])"},
      {"provider tools and null stripping",
       R"({"tools":[{"type":"provider","id":"anthropic.web_search_20250305","name":"search","args":{"maxUses":3,"blockedDomains":["a"],"max_uses":9}},{"type":"provider","id":"anthropic.computer_20251124","name":"c","args":null},{"type":"provider","id":"anthropic.text_editor_20241022","name":"e1","args":{}},{"type":"provider","id":"anthropic.text_editor_20250124","name":"e2","args":{}},{"type":"provider","id":"anthropic.advisor_20260301","name":"adv","args":{"model":"m"}}]})",
       false,
       R"("tools":[{"type":"web_search_20250305","name":"web_search","max_uses":3,"blocked_domains":["a"]},{"name":"computer","type":"computer_20251124"},{"name":"str_replace_editor","type":"text_editor_20241022"},{"name":"str_replace_editor","type":"text_editor_20250124"},{"type":"advisor_20260301","name":"advisor","model":"m"}],"tool_choice":{"type":"auto"})",
       "[]",
       "advisor-tool-2026-03-01,computer-use-2024-10-22,computer-use-2025-01-24,computer-use-2025-"
       "11-24"},
  };
  for (const ToolCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = build_anthropic_request("claude-sonnet-4-5", call_options(kHi, c.options), c.stream);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A comma goes before the tail only when the tail is non-empty, so the "none" row closes right
    // after the stream value.
    std::string expected =
        std::string(R"({"model":"claude-sonnet-4-5",)" MSG R"(,"max_tokens":64000,"stream":)") +
        (c.stream ? "true" : "false") + (*c.tail ? "," : "") + c.tail + "}";
    EXPECT_EQ(welko::test::text(r->body), expected);
    EXPECT_EQ(warnings_text(r->warnings), c.warnings);
    EXPECT_EQ(joined(r->betas), c.betas);
  }
}

// Each call must return an error instead of a body; the error kind is checked only for the skill
// case.
TEST(BuildAnthropicRequest, Failures) {
  // A custom skill whose providerReference lacks an anthropic key fails, and the message quotes
  // the skill JSON as given.
  auto skill = build_anthropic_request(
      "claude-sonnet-4-5",
      call_options(
          kHi,
          R"({"provider_options":{"anthropic":{"container":{"skills":[{"type":"custom","providerReference":{"openai":"x"}}]}}}})"),
      false);
  ASSERT_FALSE(skill.ok());
  EXPECT_EQ(skill.error().kind(), core::ErrorKind::UnsupportedFunctionality);
  EXPECT_EQ(
      skill.error().message(),
      R"(skill provider reference is missing the 'anthropic' key: {"type":"custom","providerReference":{"openai":"x"}})");

  // This call_options form takes the prompt itself as JSON text. A file_url part with a video
  // media type is rejected, and the message names the type.
  auto part = build_anthropic_request(
      "claude-sonnet-4-5",
      call_options(
          R"([{"role":"user","content":[{"type":"file_url","url":"u","media_type":"video/mp4"}]}])"),
      false);
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.error().message(), "media type: video/mp4");
}

TEST(StripNullKeys, AtEveryDepth) {
  core::JsonValue v = welko::test::json(R"({"a":null,"b":{"c":null,"d":1},"e":[null,{"f":null}]})");
  // Null members are removed from objects at any depth, including objects inside arrays. Null
  // array elements stay, and an object left with no members stays as {}.
  strip_null_keys(v);
  EXPECT_EQ(welko::test::text(v), R"({"b":{"d":1},"e":[null,{}]})");
}

TEST(ModelCapabilities, LegacyIds) {
  // The table marks the boundaries. "claude-instant" alone or followed by "-1.2" is legacy, but
  // "claude-instantx" is not. The forms "claude-2", "claude-v2", "claude-2.1", "claude-2:1",
  // "claude-3-opus" and "claude-3.5" match, while "claude-20", "claude-35" and "claude-v3-opus" do
  // not. A leading "anthropic." is allowed.
  static const std::pair<const char*, bool> kCases[] = {
      {"claude-instant", true},  {"claude-instant-1.2", true}, {"claude-instantx", false},
      {"claude-2", true},        {"claude-v2", true},          {"claude-2.1", true},
      {"claude-2:1", true},      {"claude-3-opus", true},      {"claude-3.5", true},
      {"claude-v3-opus", false}, {"claude-35", false},         {"anthropic.claude-2", true},
      {"gpt-4", false},          {"claude-20", false},
  };
  for (const auto& [id, legacy] : kCases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(is_legacy_claude_model(id), legacy);
  }
}

}  // namespace
}  // namespace welko::providers::anthropic
