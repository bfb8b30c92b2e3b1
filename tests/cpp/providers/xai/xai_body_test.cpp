#include "providers/xai/xai_body.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/json_text.hpp"
#include "support/record_text.hpp"

namespace welko::providers::xai {
namespace {

using core::CallOptions;
using core::ContentPart;
using core::Role;

core::LanguageModelPromptMessage msg(Role role, std::vector<ContentPart> parts) {
  return {role, std::move(parts), std::nullopt};
}
ContentPart text(std::string t) { return ContentPart::Text{std::move(t), std::nullopt}; }

using test::warnings_text;

core::FunctionTool tool(std::string name, const char* schema) {
  return {std::move(name), std::nullopt, test::json(schema),
          std::nullopt,    std::nullopt, std::nullopt};
}

#define HI R"("messages":[{"role":"user","content":"hi"}])"

struct Case {
  const char* name;
  std::function<void(CallOptions&)> edit;
  const char* body;
  const char* warnings = "[]";
  const char* model = "grok-4";
  bool stream = false;
};

TEST(BuildXaiChatBody, Table) {
  auto opts = [](const char* json) {
    return
        [v = std::string(json)](CallOptions& o) { o.provider_options = test::json(v).as_object(); };
  };
  auto reasoning = [](core::ReasoningEffort e) { return [e](CallOptions& o) { o.reasoning = e; }; };
  static const Case kCases[] = {
      {"plain", [](CallOptions&) {}, R"({"model":"grok-4",)" HI "}"},
      {"stream adds stream and usage", [](CallOptions&) {},
       R"({"model":"grok-4",)" HI R"(,"stream":true,"stream_options":{"include_usage":true}})",
       "[]", "grok-4", true},
      {"unsupported settings warn in order and are not sent",
       [](CallOptions& o) {
         o.stop_sequences = std::vector<std::string>{"x"};
         o.presence_penalty = 0.5;
         o.frequency_penalty = 0.5;
         o.top_k = 40;
       },
       R"({"model":"grok-4",)" HI "}",
       R"([{"Unsupported":{"feature":"topK","details":null}},{"Unsupported":{"feature":"frequencyPenalty","details":null}},)"
       R"({"Unsupported":{"feature":"presencePenalty","details":null}},{"Unsupported":{"feature":"stopSequences","details":null}}])"},
      {"every member in wire order",
       [](CallOptions& o) {
         o.tools = std::vector<core::Tool>{tool("f", R"({"type":"object"})")};
         o.provider_options =
             test::json(
                 R"({"xai":{"searchParameters":{"mode":"on"},"parallel_function_calling":false,"topLogprobs":2,"reasoningEffort":"low"}})")
                 .as_object();
         o.response_format = core::ResponseFormat{core::ResponseFormat::Json{}};
         o.seed = 7;
         o.top_p = 0.9;
         o.temperature = 0.5;
         o.max_output_tokens = 100;
       },
       R"({"model":"grok-4",)" HI
       R"(,"stream":true,"stream_options":{"include_usage":true},"max_completion_tokens":100,)"
       R"("temperature":0.5,"top_p":0.9,"seed":7,"logprobs":true,"top_logprobs":2,)"
       R"("reasoning_effort":"low","parallel_function_calling":false,)"
       R"("response_format":{"type":"json_object"},"search_parameters":{"mode":"on"},)"
       R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],)"
       R"("tool_choice":"auto"})",
       "[]", "grok-4", true},
      {"effort refused by the dated reasoning model", reasoning(core::ReasoningEffort::High),
       R"({"model":"grok-4.20-0309-reasoning",)" HI "}",
       R"([{"Unsupported":{"feature":"reasoning","details":"reasoning \"high\" is not supported by this model."}}])",
       "grok-4.20-0309-reasoning"},
      {"provider option effort skips the model check",
       opts(R"({"xai":{"reasoningEffort":"high"}})"),
       R"({"model":"grok-4.20-0309-reasoning",)" HI R"(,"reasoning_effort":"high"})", "[]",
       "grok-4.20-0309-reasoning"},
      {"provider option effort wins over the call's and keeps non-strings as JSON",
       [](CallOptions& o) {
         o.reasoning = core::ReasoningEffort::Low;
         o.provider_options = test::json(R"({"xai":{"reasoningEffort":3}})").as_object();
       },
       R"({"model":"grok-4",)" HI R"(,"reasoning_effort":"3"})"},
      {"xhigh is sent as high", reasoning(core::ReasoningEffort::XHigh),
       R"({"model":"grok-4",)" HI R"(,"reasoning_effort":"high"})"},
      {"minimal is sent as low", reasoning(core::ReasoningEffort::Minimal),
       R"({"model":"grok-4",)" HI R"(,"reasoning_effort":"low"})"},
      {"none is sent as none", reasoning(core::ReasoningEffort::None),
       R"({"model":"grok-4",)" HI R"(,"reasoning_effort":"none"})"},
      {"provider-default sends nothing", reasoning(core::ReasoningEffort::ProviderDefault),
       R"({"model":"grok-4",)" HI "}"},
      {"topLogprobs turns logprobs on even when logprobs is false",
       opts(R"({"xai":{"logprobs":false,"topLogprobs":5}})"),
       R"({"model":"grok-4",)" HI R"(,"logprobs":true,"top_logprobs":5})"},
      {"logprobs that is not a boolean is ignored", opts(R"({"xai":{"logprobs":"yes"}})"),
       R"({"model":"grok-4",)" HI "}"},
      {"an xai section that is not an object holds nothing",
       opts(R"({"xai":[1],"openai":{"logprobs":true}})"), R"({"model":"grok-4",)" HI "}"},
      {"search parameters in snake case, x handles as included",
       opts(
           R"({"xai":{"searchParameters":{"sources":[{"type":"x","xHandles":["a"]}],"maxSearchResults":3,"mode":"auto"}}})"),
       R"({"model":"grok-4",)" HI
       R"(,"search_parameters":{"mode":"auto","max_search_results":3,"sources":[{"type":"x","included_x_handles":["a"]}]}})"},
      {"sources that are not a list are dropped, a non-object gives {}",
       opts(R"({"xai":{"searchParameters":{"sources":{"type":"web"}}}})"),
       R"({"model":"grok-4",)" HI R"(,"search_parameters":{}})"},
      {"search parameters that are not an object", opts(R"({"xai":{"searchParameters":"auto"}})"),
       R"({"model":"grok-4",)" HI R"(,"search_parameters":{}})"},
      {"json schema format, strict, named response, description not sent",
       [](CallOptions& o) {
         core::ResponseFormat::Json j;
         j.schema = test::json(R"({"type":"object"})");
         j.description = "d";
         o.response_format = core::ResponseFormat{j};
       },
       R"({"model":"grok-4",)" HI
       R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"},"name":"response","strict":true}}})"},
      {"text format sends nothing",
       [](CallOptions& o) {
         o.response_format = core::ResponseFormat{core::ResponseFormat::Text{}};
       },
       R"({"model":"grok-4",)" HI "}"},
      {"only provider tools: a warning each, no tools, no choice",
       [](CallOptions& o) {
         o.tools = std::vector<core::Tool>{core::ProviderTool{"xai.search", "search", nullptr},
                                           core::ProviderTool{"xai.x", "x", nullptr}};
         o.tool_choice = core::ToolChoice{core::ToolChoice::Type::Required, ""};
       },
       R"({"model":"grok-4",)" HI "}",
       R"([{"Unsupported":{"feature":"provider-defined tool search","details":null}},)"
       R"({"Unsupported":{"feature":"provider-defined tool x","details":null}}])"},
      {"false additionalProperties stripped at every depth, named choice",
       [](CallOptions& o) {
         core::FunctionTool t = tool(
             "f",
             R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"object","additionalProperties":false},"b":{"additionalProperties":true}},"anyOf":[{"additionalProperties":false}]})");
         t.description = "d";
         t.strict = false;
         o.tools = std::vector<core::Tool>{t};
         o.tool_choice = core::ToolChoice::tool("f");
       },
       R"({"model":"grok-4",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"a":{"type":"object"},"b":{"additionalProperties":true}},"anyOf":[{}]},"description":"d","strict":false}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"f"}}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallOptions o;
    o.prompt.push_back(msg(Role::User, {text("hi")}));
    c.edit(o);
    auto body = build_xai_chat_body(c.model, o, c.stream);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(test::text(body->body), c.body);
    EXPECT_EQ(warnings_text(body->warnings), c.warnings);
  }
}

ContentPart file_b64(std::string media, std::string data) {
  return ContentPart::FileBase64{std::move(data), std::move(media), std::nullopt, std::nullopt};
}

TEST(ConvertXaiMessages, Table) {
  struct MCase {
    const char* name;
    std::vector<core::LanguageModelPromptMessage> prompt;
    const char* messages;
  };
  ContentPart detailed = ContentPart::FileUrl{"https://x/a.png", "image/png",
                                              test::json(R"({"xai":{"imageDetail":"high"}})")};
  const MCase kCases[] = {
      {"system texts joined, other parts ignored",
       {msg(Role::System,
            {text("a"), ContentPart::Reasoning{"r", std::nullopt, std::nullopt}, text("b")})},
       R"([{"role":"system","content":"ab"}])"},
      {"user with one image is a list; bytes as a data URL",
       {msg(Role::User, {ContentPart::Image{{0xff, 0xd8}, "image/jpeg", std::nullopt}})},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9g="}}]}])"},
      {"wildcard media type sniffed from the data; detail copied; tool parts are null",
       {msg(Role::User, {file_b64("image/*", "/9j/4AAQ"), detailed,
                         ContentPart::ToolResult{"c", "r", std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt},
                         text("t")})},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4AAQ"}},)"
       R"({"type":"image_url","image_url":{"url":"https://x/a.png","detail":"high"}},null,{"type":"text","text":"t"}]}])"},
      {"user with no parts is an empty list",
       {msg(Role::User, {})},
       R"([{"role":"user","content":[]}])"},
      {"file reference by its xai id",
       {msg(Role::User,
            {ContentPart::FileReference{"image/png", test::json(R"({"openai":"o","xai":"file-1"})"),
                                        std::nullopt, std::nullopt}})},
       R"([{"role":"user","content":[{"type":"file","file":{"file_id":"file-1"}}]}])"},
      {"assistant text and tool calls; null input is {}",
       {msg(Role::Assistant,
            {text("a"),
             ContentPart::ToolCall{"c1", "f", test::json(R"({"x":1})"), std::nullopt, std::nullopt},
             ContentPart::ToolCall{"c2", "g", nullptr, std::nullopt, std::nullopt},
             ContentPart::ToolCall{"c3", "h", "s", std::nullopt, std::nullopt}, text("b")})},
       R"([{"role":"assistant","content":"ab","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}},)"
       R"({"id":"c3","type":"function","function":{"name":"h","arguments":"\"s\""}}]}])"},
      {"assistant without text or calls",
       {msg(Role::Assistant, {})},
       R"([{"role":"assistant","content":""}])"},
      {"tool message per result, strings kept, others as JSON text",
       {msg(Role::Tool,
            {ContentPart::ToolResult{"c1", "ok", "f", true, std::nullopt, std::nullopt,
                                     std::nullopt},
             text("ignored"),
             ContentPart::ToolResult{"c2", test::json(R"({"a":1})"), std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt}}),
        msg(Role::Tool, {})},
       R"([{"role":"tool","tool_call_id":"c1","content":"ok"},{"role":"tool","tool_call_id":"c2","content":"{\"a\":1}"}])"},
  };
  for (const MCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = convert_xai_messages(c.prompt);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(test::text(*out), c.messages);
  }
}

TEST(ConvertXaiMessages, RefusedParts) {
  struct ECase {
    const char* name;
    ContentPart part;
    core::ErrorKind kind;
    const char* message;
  };
  const ECase kCases[] = {
      {"pdf file", ContentPart::File{{1}, "application/pdf", "a.pdf", std::nullopt},
       core::ErrorKind::UnsupportedFunctionality, "file part media type application/pdf"},
      {"media type without a slash", file_b64("text", "eA=="),
       core::ErrorKind::UnsupportedFunctionality, "file part media type text"},
      {"reference without an xai entry",
       ContentPart::FileReference{"image/png", test::json(R"({"openai":"o","anthropic":"a"})"),
                                  std::nullopt, std::nullopt},
       core::ErrorKind::InvalidArgument,
       "No provider reference found for provider 'xai'. Available providers: openai, anthropic"},
      {"reference that is not an object",
       ContentPart::FileReference{"image/png", "x", std::nullopt, std::nullopt},
       core::ErrorKind::InvalidArgument,
       "No provider reference found for provider 'xai'. Available providers: "},
  };
  for (const ECase& c : kCases) {
    SCOPED_TRACE(c.name);
    CallOptions o;
    o.prompt.push_back(msg(Role::User, {text("a"), c.part}));
    auto body = build_xai_chat_body("grok-4", o, false);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind(), c.kind);
    EXPECT_EQ(body.error().message(), c.message);
  }
}

TEST(XaiReasoningEffortSupported, Table) {
  const std::pair<const char*, bool> kCases[] = {
      {"grok-4.20-reasoning", false},
      {"grok-4.20-non-reasoning", false},
      {"grok-4.20-0309-reasoning", false},
      {"grok-4.20-0309-non-reasoning", false},
      {"grok-4.20", true},
      {"grok-4.20-", true},
      {"grok-4.20-03a9-reasoning", true},
      {"grok-4.20-030-reasoning", true},
      {"grok-4.20-0309-reasoning-x", true},
      {"grok-4.20-reasoningx", true},
      {"grok-4", true},
      {"xgrok-4.20-reasoning", true},
      {"grok-4.20-03099-reasoning", true},
      {"grok-4.20-0309--reasoning", true},
  };
  for (const auto& [id, supported] : kCases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(xai_reasoning_effort_supported(id), supported);
  }
}

TEST(ConvertXaiSearchSource, Table) {
  const std::pair<const char*, const char*> kCases[] = {
      {R"({"type":"web","safeSearch":true,"allowedWebsites":["a"],"country":"DE","excludedWebsites":["b"],"links":["x"]})",
       R"({"type":"web","country":"DE","excluded_websites":["b"],"allowed_websites":["a"],"safe_search":true})"},
      {R"({"type":"news","allowedWebsites":["a"],"country":"DE"})",
       R"({"type":"news","country":"DE"})"},
      {R"({"type":"x","includedXHandles":["i"],"xHandles":["h"],"excludedXHandles":["e"],"postViewCount":5,"postFavoriteCount":1})",
       R"({"type":"x","excluded_x_handles":["e"],"included_x_handles":["i"],"post_favorite_count":1,"post_view_count":5})"},
      {R"({"type":"rss","links":["l"],"country":"DE"})", R"({"type":"rss","links":["l"]})"},
      {R"({"type":"other","country":"DE"})", R"({"type":"other"})"},
      {R"({"type":7,"country":"DE"})", R"({"type":7})"},
      {R"({"country":"DE"})", "{}"},
      {R"(["web"])", "{}"},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(test::text(convert_xai_search_source(test::json(in))), out);
  }
}

TEST(XaiHeaders, CallHeadersReplaceExactNamesAndContentTypeComesLast) {
  std::map<std::string, std::string> call{
      {"Authorization", "Bearer other"}, {"authorization", "x"}, {"X-Trace", "1"}};
  transport::HeaderList list = xai_request_headers(xai_auth_headers("k", call));
  const transport::HeaderList expected{{"Authorization", "Bearer other"},
                                       {"X-Trace", "1"},
                                       {"authorization", "x"},
                                       {"Content-Type", "application/json"}};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(
      xai_request_headers(xai_auth_headers("k", std::nullopt)),
      (transport::HeaderList{{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace welko::providers::xai
