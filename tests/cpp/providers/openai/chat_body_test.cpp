/*
 * Tests build_openai_chat_body. It turns a model id, CallOptions, a streaming flag, a provider
 * name and a ProviderProfile into a request body plus warnings, and the build must succeed in
 * every row. Each case starts from one user "hi" message and applies its edit and optional profile
 * change. It then compares the exact body text, so key order matters, and the rendered warnings.
 * Rows cover reasoning-model rules, token-limit keys, sampling values, service tiers, openai and
 * groq option passthrough, response formats, tools, and body overrides that edit or replace the
 * built body.
 */
#include "providers/openai/chat_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/json_text.hpp"

namespace welko::providers::openai {
namespace {

using core::CallOptions;
using core::ContentPart;
using core::Role;

// Builds a prompt message with no provider options.
core::LanguageModelPromptMessage msg(Role role, std::vector<ContentPart> parts) {
  return {role, std::move(parts), std::nullopt};
}
ContentPart text(std::string t) { return ContentPart::Text{std::move(t), std::nullopt}; }

// Base options for every row: a single user message "hi" and nothing else set.
CallOptions hello() {
  CallOptions o;
  o.prompt.push_back(msg(Role::User, {text("hi")}));
  return o;
}

// A function tool with a name, a description and an object schema. Its true flag is written as
// "strict":true in the tool entry.
core::FunctionTool weather_tool() {
  return {"weather", "Get it",     test::json(R"({"type":"object"})"),
          true,      std::nullopt, std::nullopt};
}

// Renders warnings with the core writer so they compare as one JSON text.
std::string warnings_text(const std::vector<core::Warning>& ws) {
  std::string out;
  core::json::JsonWriter w(out);
  core::write_warnings(w, ws);
  return out;
}

// One table row. The defaults mean no warnings, the openai provider, a non-streaming call and the
// default profile.
struct Case {
  const char* name;
  const char* model;
  std::function<void(CallOptions&)> edit;
  const char* body;
  const char* warnings = "[]";
  const char* provider = "openai";
  bool stream = false;
  // Null keeps the default ProviderProfile.
  std::function<void(ProviderProfile&)> profile = nullptr;
};

// The expected messages array for the base prompt, spliced into each expected body.
#define HI R"("messages":[{"role":"user","content":"hi"}])"

TEST(BuildOpenAIChatBody, Table) {
  // Makes an edit that sets provider_options from JSON text. The text is captured by value in an
  // owned string.
  auto opts = [](const char* json) {
    return
        [v = std::string(json)](CallOptions& o) { o.provider_options = test::json(v).as_object(); };
  };
  // Rules from rows without numbered edits: openai streaming adds stream_options with
  // include_usage, while groq does not. A non-string reasoningEffort is written as its compact
  // JSON text. A maxCompletionTokens of 2.5 or -1 is ignored. top_k is written as a float. A NaN
  // temperature is written as null, and an empty stop list is still written. Flex and priority
  // tiers are refused outside their models with a warning, and auto passes anywhere. A numeric
  // tier is kept only for groq. Each provider reads only its own options section, and passthrough
  // keys come out in a fixed order whatever order they are given in.
  static const Case kCases[] = {
      {"plain", "gpt-4o", [](CallOptions&) {}, R"({"model":"gpt-4o",)" HI "}"},
      {"stream openai", "gpt-4o", [](CallOptions&) {},
       R"({"model":"gpt-4o",)" HI R"(,"stream":true,"stream_options":{"include_usage":true}})",
       "[]", "openai", true},
      {"stream groq", "llama", [](CallOptions&) {}, R"({"model":"llama",)" HI R"(,"stream":true})",
       "[]", "groq", true},
      {"reasoning model drops temperature", "o3",
       [](CallOptions& o) {
         // On o3 the limit is written as max_completion_tokens, and temperature is dropped with a
         // warning.
         o.max_output_tokens = 100;
         o.temperature = 0.5;
       },
       R"({"model":"o3",)" HI R"(,"max_completion_tokens":100})",
       R"([{"Unsupported":{"feature":"temperature","details":"temperature is not supported for reasoning models"}}])"},
      {"plain model keeps temperature", "gpt-4o",
       [](CallOptions& o) {
         // A plain model writes the same limit as max_tokens and keeps temperature.
         o.max_output_tokens = 100;
         o.temperature = 0.5;
       },
       R"({"model":"gpt-4o",)" HI R"(,"max_tokens":100,"temperature":0.5})"},
      {"all four sampling warnings in order", "o1",
       [](CallOptions& o) {
         // The four warnings come out as temperature, topP, frequencyPenalty, presencePenalty,
         // regardless of the order the fields are set in.
         o.presence_penalty = 1;
         o.frequency_penalty = 1;
         o.top_p = 0.5;
         o.temperature = 1;
       },
       R"({"model":"o1",)" HI "}",
       R"([{"Unsupported":{"feature":"temperature","details":"temperature is not supported for reasoning models"}},)"
       R"({"Unsupported":{"feature":"topP","details":"topP is not supported for reasoning models"}},)"
       R"({"Unsupported":{"feature":"frequencyPenalty","details":"frequencyPenalty is not supported for reasoning models"}},)"
       R"({"Unsupported":{"feature":"presencePenalty","details":"presencePenalty is not supported for reasoning models"}}])"},
      {"effort none keeps sampling on gpt-5.1", "gpt-5.1",
       [](CallOptions& o) {
         // Effort None on gpt-5.1 lets temperature and top_p through but still drops
         // frequency_penalty. reasoning_effort is written as "none".
         o.reasoning = core::ReasoningEffort::None;
         o.temperature = 0.5;
         o.top_p = 0.9;
         o.frequency_penalty = 1;
       },
       R"({"model":"gpt-5.1",)" HI R"(,"temperature":0.5,"top_p":0.9,"reasoning_effort":"none"})",
       R"([{"Unsupported":{"feature":"frequencyPenalty","details":"frequencyPenalty is not supported for reasoning models"}}])"},
      {"effort none via option on gpt-5 still drops", "gpt-5",
       [](CallOptions& o) {
         // Here the effort comes from the reasoningEffort option and the model is gpt-5. It is
         // written, but temperature is still dropped.
         o.provider_options = test::json(R"({"openai":{"reasoningEffort":"none"}})").as_object();
         o.temperature = 0.5;
       },
       R"({"model":"gpt-5",)" HI R"(,"reasoning_effort":"none"})",
       R"([{"Unsupported":{"feature":"temperature","details":"temperature is not supported for reasoning models"}}])"},
      {"provider-default effort writes nothing", "gpt-5",
       [](CallOptions& o) { o.reasoning = core::ReasoningEffort::ProviderDefault; },
       R"({"model":"gpt-5",)" HI "}"},
      {"effort object as compact text", "gpt-4o", opts(R"({"openai":{"reasoningEffort":{"a":1}}})"),
       R"({"model":"gpt-4o",)" HI R"(,"reasoning_effort":"{\"a\":1}"})"},
      {"forceReasoning on gpt-4o", "gpt-4o",
       [](CallOptions& o) {
         // With forceReasoning true, gpt-4o uses max_completion_tokens and drops top_p. The system
         // message goes out with role developer.
         o.prompt.insert(o.prompt.begin(), msg(Role::System, {text("sys")}));
         o.provider_options = test::json(R"({"openai":{"forceReasoning":true}})").as_object();
         o.max_output_tokens = 5;
         o.top_p = 1;
       },
       R"({"model":"gpt-4o","messages":[{"role":"developer","content":"sys"},{"role":"user","content":"hi"}],"max_completion_tokens":5})",
       R"([{"Unsupported":{"feature":"topP","details":"topP is not supported for reasoning models"}}])"},
      {"forceReasoning false on o3 keeps developer", "o3",
       [](CallOptions& o) {
         // With forceReasoning false, o3 uses max_tokens and keeps temperature, written as 1.0.
         // The system message still goes out as developer.
         o.prompt.insert(o.prompt.begin(), msg(Role::System, {text("sys")}));
         o.provider_options = test::json(R"({"openai":{"forceReasoning":false}})").as_object();
         o.max_output_tokens = 5;
         o.temperature = 1;
       },
       R"({"model":"o3","messages":[{"role":"developer","content":"sys"},{"role":"user","content":"hi"}],"max_tokens":5,"temperature":1.0})"},
      {"systemMessageMode remove", "gpt-4o",
       [](CallOptions& o) {
         // systemMessageMode "remove" leaves the system message out of messages entirely.
         o.prompt.insert(o.prompt.begin(), msg(Role::System, {text("sys")}));
         o.provider_options =
             test::json(R"({"openai":{"systemMessageMode":"remove"}})").as_object();
       },
       R"({"model":"gpt-4o",)" HI "}"},
      {"profile max_tokens wins and ignores maxCompletionTokens", "o3",
       [](CallOptions& o) {
         // A profile key of "max_tokens" fixes the key and ignores the option, so 7 is written
         // rather than 9.
         o.max_output_tokens = 7;
         o.provider_options = test::json(R"({"openai":{"maxCompletionTokens":9}})").as_object();
       },
       R"({"model":"o3",)" HI R"(,"max_tokens":7})", "[]", "openai", false,
       [](ProviderProfile& p) { p.max_tokens_key = "max_tokens"; }},
      {"maxCompletionTokens option replaces in place", "o3",
       [](CallOptions& o) {
         // With no profile key on o3, the option's 9 replaces 7 and stays before seed in key
         // order.
         o.max_output_tokens = 7;
         o.seed = 3;
         o.provider_options = test::json(R"({"openai":{"maxCompletionTokens":9}})").as_object();
       },
       R"({"model":"o3",)" HI R"(,"max_completion_tokens":9,"seed":3})"},
      {"profile key max_completion_tokens on a plain model", "gpt-4o",
       [](CallOptions& o) { o.max_output_tokens = 7; },
       R"({"model":"gpt-4o",)" HI R"(,"max_completion_tokens":7})", "[]", "openai", false,
       [](ProviderProfile& p) { p.max_tokens_key = "max_completion_tokens"; }},
      // Another key text chooses by the model; the option keeps only its low 32 bits.
      {"unknown profile key, both limits", "gpt-4o",
       [](CallOptions& o) {
         // 4294967297 is 2^32 + 1, so its low 32 bits give 1. The model picks max_tokens for the
         // 7, and the option adds max_completion_tokens.
         o.max_output_tokens = 7;
         o.provider_options =
             test::json(R"({"openai":{"maxCompletionTokens":4294967297}})").as_object();
       },
       R"({"model":"gpt-4o",)" HI R"(,"max_tokens":7,"max_completion_tokens":1})", "[]", "openai",
       false, [](ProviderProfile& p) { p.max_tokens_key = "Max_Tokens"; }},
      {"maxCompletionTokens 2.5 and -1 ignored", "gpt-4o",
       opts(R"({"openai":{"maxCompletionTokens":2.5}})"), R"({"model":"gpt-4o",)" HI "}"},
      {"maxCompletionTokens -1 ignored", "gpt-4o", opts(R"({"openai":{"maxCompletionTokens":-1}})"),
       R"({"model":"gpt-4o",)" HI "}"},
      {"top_k refused by profile", "m", [](CallOptions& o) { o.top_k = 3; },
       R"({"model":"m",)" HI "}", R"([{"Unsupported":{"feature":"topK","details":null}}])",
       "openai", false, [](ProviderProfile& p) { p.supports_top_k = false; }},
      {"top_k written", "m", [](CallOptions& o) { o.top_k = 3; },
       R"({"model":"m",)" HI R"(,"top_k":3.0})"},
      {"search preview drops temperature", "gpt-4o-search-preview-x",
       [](CallOptions& o) {
         // A search preview model drops temperature with its own warning text but keeps top_p.
         o.temperature = 1;
         o.top_p = 0.5;
       },
       R"({"model":"gpt-4o-search-preview-x",)" HI R"(,"top_p":0.5})",
       R"([{"Unsupported":{"feature":"temperature","details":"temperature is not supported for the search preview models and has been removed."}}])"},
      {"NaN temperature is null", "gpt-4o", [](CallOptions& o) { o.temperature = std::nan(""); },
       R"({"model":"gpt-4o",)" HI R"(,"temperature":null})"},
      {"empty stop list", "gpt-4o", [](CallOptions& o) { o.stop_sequences.emplace(); },
       R"({"model":"gpt-4o",)" HI R"(,"stop":[]})"},
      {"flex on gpt-4o", "gpt-4o", opts(R"({"openai":{"serviceTier":"flex"}})"),
       R"({"model":"gpt-4o",)" HI "}",
       R"([{"Unsupported":{"feature":"serviceTier","details":"flex processing is only available for o3, o4-mini, and gpt-5 models"}}])"},
      {"flex on o3", "o3", opts(R"({"openai":{"serviceTier":"flex"}})"),
       R"({"model":"o3",)" HI R"(,"service_tier":"flex"})"},
      {"priority on gpt-5-nano", "gpt-5-nano", opts(R"({"openai":{"serviceTier":"priority"}})"),
       R"({"model":"gpt-5-nano",)" HI "}",
       R"([{"Unsupported":{"feature":"serviceTier","details":"priority processing is only available for supported models (gpt-4, gpt-5, gpt-5-mini, o3, o4-mini) and requires Enterprise access. gpt-5-nano is not supported"}}])"},
      {"auto tier anywhere", "gpt-3.5", opts(R"({"openai":{"serviceTier":"auto"}})"),
       R"({"model":"gpt-3.5",)" HI R"(,"service_tier":"auto"})"},
      {"numeric tier ignored for openai", "gpt-4o", opts(R"({"openai":{"serviceTier":1}})"),
       R"({"model":"gpt-4o",)" HI "}"},
      {"numeric tier kept for groq", "m", opts(R"({"groq":{"serviceTier":1}})"),
       R"({"model":"m",)" HI R"(,"service_tier":1})", "[]", "groq"},
      {"groq section ignored for openai", "m", opts(R"({"groq":{"user":"a"}})"),
       R"({"model":"m",)" HI "}"},
      {"passthrough order", "m",
       opts(
           R"({"openai":{"topLogprobs":2,"user":"u","logitBias":{"1":2},"store":false,"textVerbosity":"low"}})"),
       R"({"model":"m",)" HI
       R"(,"logit_bias":{"1":2},"user":"u","verbosity":"low","store":false,"top_logprobs":2})"},
      {"groq reasoningFormat", "m",
       opts(R"({"groq":{"reasoningFormat":"parsed"},"openai":{"reasoningFormat":"x"}})"),
       R"({"model":"m",)" HI R"(,"reasoning_format":"parsed"})", "[]", "groq"},
      {"json schema without name", "gpt-4o",
       [](CallOptions& o) {
         // A schema without a name is sent as json_schema named "response" with strict true.
         o.response_format = core::ResponseFormat{core::ResponseFormat::Json{
             test::json(R"({"type":"object"})"), std::nullopt, std::nullopt}};
       },
       R"({"model":"gpt-4o",)" HI
       R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"},"name":"response","strict":true}}})"},
      {"json without schema", "gpt-4o",
       [](CallOptions& o) {
         // JSON with no schema asks for json_object mode.
         o.response_format = core::ResponseFormat{core::ResponseFormat::Json{}};
       },
       R"({"model":"gpt-4o",)" HI R"(,"response_format":{"type":"json_object"}})"},
      {"text format writes nothing", "gpt-4o",
       [](CallOptions& o) {
         // The text format leaves response_format out.
         o.response_format = core::ResponseFormat{core::ResponseFormat::Text{}};
       },
       R"({"model":"gpt-4o",)" HI "}"},
      {"groq schema without structured outputs", "m",
       [](CallOptions& o) {
         o.response_format =
             core::ResponseFormat{core::ResponseFormat::Json{test::json("{}"), "n", "d"}};
         // On groq with structuredOutputs false, a schema is downgraded to json_object with a
         // warning.
         o.provider_options = test::json(R"({"groq":{"structuredOutputs":false}})").as_object();
       },
       R"({"model":"m",)" HI R"(,"response_format":{"type":"json_object"}})",
       R"([{"Unsupported":{"feature":"responseFormat","details":"JSON response format schema is only supported with structuredOutputs"}}])",
       "groq"},
      {"groq schema not strict", "m",
       [](CallOptions& o) {
         o.response_format =
             core::ResponseFormat{core::ResponseFormat::Json{test::json("{}"), "n", "d"}};
         // strictJsonSchema false writes strict false and keeps the name and description.
         o.provider_options = test::json(R"({"groq":{"strictJsonSchema":false}})").as_object();
       },
       R"({"model":"m",)" HI
       R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{},"name":"n","description":"d","strict":false}}})",
       "[]", "groq"},
      {"response format refused", "m",
       [](CallOptions& o) {
         // A profile without response_format support drops the format and warns.
         o.response_format = core::ResponseFormat{core::ResponseFormat::Json{}};
       },
       R"({"model":"m",)" HI "}",
       R"([{"Unsupported":{"feature":"responseFormat","details":"response_format is not supported by this provider"}}])",
       "openai", false, [](ProviderProfile& p) { p.supports_response_format = false; }},
      {"function tool and choice", "gpt-4o",
       [](CallOptions& o) {
         // The openai provider skips the provider tool without a warning. A named tool choice
         // becomes a function choice object.
         o.tools =
             std::vector<core::Tool>{weather_tool(), core::ProviderTool{"x.search", "s", nullptr}};
         o.tool_choice = core::ToolChoice::tool("weather");
       },
       R"({"model":"gpt-4o",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"},"description":"Get it","strict":true}}],"tool_choice":{"type":"function","function":{"name":"weather"}}})"},
      {"only a provider tool", "gpt-4o",
       [](CallOptions& o) {
         // With only a provider tool, neither tools nor tool_choice is written.
         o.tools = std::vector<core::Tool>{core::ProviderTool{"x.search", "s", nullptr}};
       },
       R"({"model":"gpt-4o",)" HI "}"},
      {"groq browser search on another model", "llama",
       [](CallOptions& o) {
         // On groq, browser_search is refused for any model outside the two listed, and other groq
         // tools are refused with null details. The function tool and the "required" choice are
         // still written.
         o.tools = std::vector<core::Tool>{weather_tool(),
                                           core::ProviderTool{"groq.browser_search", "b", nullptr},
                                           core::ProviderTool{"groq.other", "o", nullptr}};
         o.tool_choice.type = core::ToolChoice::Type::Required;
       },
       R"({"model":"llama",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object"},"description":"Get it","strict":true}}],"tool_choice":"required"})",
       R"([{"Unsupported":{"feature":"provider-defined tool groq.browser_search","details":"Browser search is only supported on the following models: openai/gpt-oss-20b, openai/gpt-oss-120b. Current model: llama"}},)"
       R"({"Unsupported":{"feature":"provider-defined tool groq.other","details":null}}])",
       "groq"},
      {"groq browser search supported", "openai/gpt-oss-20b",
       [](CallOptions& o) {
         // On a listed model, browser_search becomes a browser_search tool, and tool_choice is
         // written as "auto" although none was set.
         o.tools = std::vector<core::Tool>{core::ProviderTool{"groq.browser_search", "b", nullptr}};
       },
       R"({"model":"openai/gpt-oss-20b",)" HI
       R"(,"tools":[{"type":"browser_search"}],"tool_choice":"auto"})",
       "[]", "groq"},
      {"tools refused", "m",
       [](CallOptions& o) { o.tools = std::vector<core::Tool>{weather_tool()}; },
       R"({"model":"m",)" HI "}",
       R"([{"Unsupported":{"feature":"tools","details":"tools are not supported by this provider"}}])",
       "openai", false, [](ProviderProfile& p) { p.supports_tools = false; }},
      {"override removes stream_options", "gpt-4o",
       [](CallOptions& o) { o.body_overrides = test::json(R"({"stream_options":null})"); },
       R"({"model":"gpt-4o",)" HI R"(,"stream":true})", "[]", "openai", true},
      {"override replaces in place", "gpt-4o",
       [](CallOptions& o) {
         // An override key that already exists keeps its place with the new value, and a new key
         // is appended. The rows around this one show a null override removing a key and an array
         // override replacing the whole body.
         o.temperature = 0.5;
         o.seed = 1;
         o.body_overrides = test::json(R"({"temperature":1,"extra":[1]})");
       },
       R"({"model":"gpt-4o",)" HI R"(,"temperature":1,"seed":1,"extra":[1]})"},
      {"override array replaces body", "gpt-4o",
       [](CallOptions& o) { o.body_overrides = test::json("[1]"); }, "[1]"},
  };
  // Each row starts from fresh base options and a default profile, so edits never carry over
  // between rows.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallOptions o = hello();
    c.edit(o);
    ProviderProfile profile;
    if (c.profile) c.profile(profile);
    auto r = build_openai_chat_body(c.model, o, c.stream, c.provider, profile);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(test::text(r->body), c.body);
    EXPECT_EQ(warnings_text(r->warnings), c.warnings);
  }
}

}  // namespace
}  // namespace welko::providers::openai
