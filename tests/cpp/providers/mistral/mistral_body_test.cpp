#include "providers/mistral/mistral_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/json_text.hpp"

namespace welko::providers::mistral {
namespace {

using core::CallOptions;
using core::ContentPart;
using core::Role;

core::LanguageModelPromptMessage msg(Role role, std::vector<ContentPart> parts) {
  return {role, std::move(parts), std::nullopt};
}
ContentPart text(std::string t) { return ContentPart::Text{std::move(t), std::nullopt}; }

core::FunctionTool tool(std::string name) {
  return {std::move(name), std::nullopt, test::json(R"({"type":"object"})"),
          std::nullopt,    std::nullopt, std::nullopt};
}

#define HI R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])"
#define TOOL(n) \
  R"({"type":"function","function":{"name":")" n R"(","parameters":{"type":"object"}}})"

TEST(BuildMistralChatBody, Table) {
  struct Case {
    const char* name;
    std::function<void(CallOptions&)> edit;
    const char* body;
    bool stream = false;
  };
  auto tools_ab = [](core::ToolChoice choice) {
    return [choice](CallOptions& o) {
      o.tools =
          std::vector<core::Tool>{tool("a"), core::ProviderTool{"p", "p", nullptr}, tool("b")};
      o.tool_choice = choice;
    };
  };
  static const Case kCases[] = {
      {"only a prompt", [](CallOptions&) {}, R"({"model":"m",)" HI "}"},
      {"stream is the third member", [](CallOptions&) {},
       R"({"model":"m",)" HI R"(,"stream":true})", true},
      {"every setting in wire order; unmapped ones left out",
       [](CallOptions& o) {
         o.response_format = core::ResponseFormat{core::ResponseFormat::Json{}};
         o.presence_penalty = 0.25;
         o.frequency_penalty = 0.5;
         o.seed = 42;
         o.stop_sequences = std::vector<std::string>{"a"};
         o.top_p = 0.9;
         o.temperature = 0.2;
         o.max_output_tokens = 100;
         o.top_k = 5;
         o.reasoning = core::ReasoningEffort::High;
         o.body_overrides = test::json(R"({"x":1})");
         o.provider_options = test::json(R"({"mistral":{"safe_prompt":true}})").as_object();
       },
       R"({"model":"m",)" HI
       R"(,"max_tokens":100,"temperature":0.2,"top_p":0.9,"stop":["a"],"random_seed":42,)"
       R"("frequency_penalty":0.5,"presence_penalty":0.25,"response_format":{"type":"json_object"}})"},
      {"empty stop list and non-finite numbers",
       [](CallOptions& o) {
         o.stop_sequences = std::vector<std::string>{};
         o.temperature = std::nan("");
         o.top_p = INFINITY;
       },
       R"({"model":"m",)" HI R"(,"temperature":null,"top_p":null,"stop":[]})"},
      {"schema format: name defaults, description between name and strict",
       [](CallOptions& o) {
         core::ResponseFormat::Json j;
         j.schema = test::json(R"({"type":"object"})");
         j.description = "d";
         o.response_format = core::ResponseFormat{j};
       },
       R"({"model":"m",)" HI
       R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"},"name":"response","description":"d","strict":false}}})"},
      {"named format without a schema is json_object",
       [](CallOptions& o) {
         core::ResponseFormat::Json j;
         j.name = "n";
         o.response_format = core::ResponseFormat{j};
       },
       R"({"model":"m",)" HI R"(,"response_format":{"type":"json_object"}})"},
      {"tools with the default choice send auto", tools_ab(core::ToolChoice::auto_()),
       R"({"model":"m",)" HI R"(,"tools":[)" TOOL("a") "," TOOL("b") R"(],"tool_choice":"auto"})"},
      {"required is any", tools_ab(core::ToolChoice{core::ToolChoice::Type::Required, ""}),
       R"({"model":"m",)" HI R"(,"tools":[)" TOOL("a") "," TOOL("b") R"(],"tool_choice":"any"})"},
      {"none", tools_ab(core::ToolChoice{core::ToolChoice::Type::None, ""}),
       R"({"model":"m",)" HI R"(,"tools":[)" TOOL("a") "," TOOL("b") R"(],"tool_choice":"none"})"},
      {"a named tool keeps only that tool", tools_ab(core::ToolChoice::tool("b")),
       R"({"model":"m",)" HI R"(,"tools":[)" TOOL("b") R"(],"tool_choice":"any"})"},
      {"a name that matches nothing sends an empty list", tools_ab(core::ToolChoice::tool("c")),
       R"({"model":"m",)" HI R"(,"tools":[],"tool_choice":"any"})"},
      {"only provider tools send neither member",
       [](CallOptions& o) {
         o.tools = std::vector<core::Tool>{core::ProviderTool{"p", "p", nullptr}};
       },
       R"({"model":"m",)" HI "}"},
      {"description and strict when given",
       [](CallOptions& o) {
         core::FunctionTool t = tool("f");
         t.description = "d";
         t.strict = false;
         o.tools = std::vector<core::Tool>{t};
       },
       R"({"model":"m",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"},"description":"d","strict":false}}],"tool_choice":"auto"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallOptions o;
    o.prompt.push_back(msg(Role::User, {text("hi")}));
    c.edit(o);
    EXPECT_EQ(test::text(build_mistral_chat_body("m", o, c.stream)), c.body);
  }
}

TEST(ConvertMistralMessages, Table) {
  struct Case {
    const char* name;
    std::vector<core::LanguageModelPromptMessage> prompt;
    const char* messages;
  };
  auto call = [](const char* id, core::JsonValue input) {
    return ContentPart::ToolCall{id, "f", std::move(input), std::nullopt, std::nullopt};
  };
  auto result = [](const char* id, core::JsonValue value) {
    return ContentPart::ToolResult{id,           std::move(value), std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt,     std::nullopt};
  };
  const Case kCases[] = {
      {"system texts joined",
       {msg(Role::System,
            {text("a"), ContentPart::Reasoning{"r", std::nullopt, std::nullopt}, text("b")}),
        msg(Role::System, {})},
       R"([{"role":"system","content":"ab"},{"role":"system","content":""}])"},
      {"user parts in order; unsupported kinds are null",
       {msg(Role::User, {text("t"), ContentPart::Image{{1, 2, 3}, "image/png", std::nullopt},
                         ContentPart::File{{0xff}, "image/jpeg", "a.jpg", std::nullopt},
                         ContentPart::File{{0xff}, "application/pdf", "a.pdf", std::nullopt},
                         ContentPart::File{{0xff}, "IMAGE/PNG", std::nullopt, std::nullopt},
                         ContentPart::FileUrl{"https://x/a.png", "image/png", std::nullopt},
                         ContentPart::FileBase64{"AA==", "image/png", std::nullopt, std::nullopt},
                         call("c", nullptr), result("c", test::json(R"({"ok":true})"))}),
        msg(Role::User, {})},
       R"([{"role":"user","content":[{"type":"text","text":"t"},)"
       R"({"type":"image_url","image_url":"data:image/png;base64,AQID"},)"
       R"({"type":"image_url","image_url":"data:image/jpeg;base64,/w=="},)"
       R"({"type":"document_url","document_url":"data:application/pdf;base64,/w=="},)"
       R"({"type":"document_url","document_url":"data:IMAGE/PNG;base64,/w=="},null,null,)"
       R"({"type":"tool_call","id":"c","function":{"name":"f","arguments":"null"}},)"
       R"({"type":"tool_result","tool_call_id":"c","content":{"ok":true}}]},{"role":"user","content":[]}])"},
      {"assistant in the middle has no prefix, the last one has",
       {msg(Role::Assistant,
            {text("a"), call("c1", test::json(R"({"x":1})")), call("c2", nullptr), text("b")}),
        msg(Role::Tool,
            {result("c1", "ok"), text("ignored"), result("c2", test::json(R"({"a":1})"))}),
        msg(Role::Tool, {}), msg(Role::Assistant, {})},
       R"([{"role":"assistant","content":"ab","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"ok"},{"role":"tool","tool_call_id":"c2","content":"{\"a\":1}"},)"
       R"({"role":"assistant","content":"","prefix":true}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::text(convert_mistral_messages(c.prompt)), c.messages);
  }
}

TEST(MistralRequestHeaders, ExactNamesReplace) {
  std::map<std::string, std::string> call{{"Authorization", "Bearer b"}, {"authorization", "x"}};
  EXPECT_EQ(mistral_request_headers("k", call),
            (openai::ChatHeaderMap{{"Authorization", "Bearer b"}, {"authorization", "x"}}));
  EXPECT_EQ(mistral_request_headers("k", std::nullopt),
            (openai::ChatHeaderMap{{"Authorization", "Bearer k"}}));
}

}  // namespace
}  // namespace welko::providers::mistral
