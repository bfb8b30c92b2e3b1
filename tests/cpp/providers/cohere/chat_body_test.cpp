/*
 * Checks the Cohere request builders by comparing the JSON text they produce against expected
 * strings. Small helpers build prompt messages, content parts and tools. Each row of the first
 * table applies its edit to a fresh CallOptions, builds a body for model "command-r", and compares
 * both the body and the serialized warnings. A second table calls build_cohere_thinking directly
 * with a reasoning effort and provider options, then confirms that thinking is written last in a
 * full body. A final test checks how per-call headers merge with the default bearer Authorization
 * header.
 */
#include "providers/cohere/chat_body.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "providers/cohere/chat_headers.hpp"
#include "support/json_text.hpp"

namespace welko::providers::cohere {
namespace {

using core::CallOptions;
using core::ContentPart;
using core::Role;

// Builds a message with no third member (std::nullopt), so each expected body shows only what role
// and parts produce.
core::LanguageModelPromptMessage msg(Role role, std::vector<ContentPart> parts) {
  return {role, std::move(parts), std::nullopt};
}
ContentPart text(std::string t) { return ContentPart::Text{std::move(t), std::nullopt}; }
core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }
ContentPart file(std::string_view data, std::string media_type,
                 std::optional<std::string> name = std::nullopt) {
  return ContentPart::File{bytes(data), std::move(media_type), std::move(name), std::nullopt};
}
ContentPart tool_call(std::string id, std::string name, const char* input) {
  return ContentPart::ToolCall{std::move(id), std::move(name), test::json(input), std::nullopt,
                               std::nullopt};
}
// Sets tool_name "ignored" and is_error true so the tool-message rows can show that neither
// reaches the wire: those rows expect only content and tool_call_id.
ContentPart tool_result(std::string id, const char* result) {
  ContentPart::ToolResult r;
  r.tool_call_id = std::move(id);
  r.result = test::json(result);
  r.tool_name = "ignored";
  r.is_error = true;
  return r;
}
// The description defaults to "Get it"; passing std::nullopt or {} removes the description member
// from the expected tool JSON. Parameters are always the object schema.
core::Tool function_tool(std::string name, std::optional<std::string> description = "Get it") {
  return core::FunctionTool{std::move(name),
                            std::move(description),
                            test::json(R"({"type":"object"})"),
                            true,
                            std::nullopt,
                            std::nullopt};
}
// The id is what appears in the Unsupported warning text, as in "provider-defined tool a".
core::Tool provider_tool(std::string id) { return core::ProviderTool{std::move(id), "n", {}}; }

// Serializes warnings to JSON so they can be compared as text against Case::warnings.
std::string warnings_text(const std::vector<core::Warning>& ws) {
  std::string out;
  core::json::JsonWriter w(out);
  core::write_warnings(w, ws);
  return out;
}

void user_hi(CallOptions& o) { o.prompt.push_back(msg(Role::User, {text("hi")})); }

// One table row: a label for SCOPED_TRACE, an edit applied to default CallOptions, and the exact
// expected body text.
struct Case {
  const char* name;
  std::function<void(CallOptions&)> edit;
  const char* body;
  // The default "[]" means the row expects no warnings.
  const char* warnings = "[]";
  // Passed as the stream argument of build_cohere_chat_body; only one row sets it.
  bool stream = false;
};

// The messages member produced by user_hi, joined into expected bodies by string-literal
// concatenation, e.g. R"({"model":"command-r",)" HI "}".
#define HI R"("messages":[{"role":"user","content":"hi"}])"

// Each row pins one rule of the body builder: optional members appear only when set, and options
// are written in a fixed order.
TEST(BuildCohereChatBody, Table) {
  static const Case kCases[] = {
      {"one user text: model and messages only", user_hi, R"({"model":"command-r",)" HI "}"},
      {"stream flag follows messages", user_hi, R"({"model":"command-r",)" HI R"(,"stream":true})",
       "[]", true},
      {"empty prompt", [](CallOptions&) {}, R"({"model":"command-r","messages":[]})"},
      {"every option in wire order",
       [](CallOptions& o) {
         // The options are set in the reverse of the wire order. The expected body lists
         // max_tokens, temperature, p, k, seed, stop_sequences, frequency_penalty,
         // presence_penalty, so output order comes from the builder, not from assignment.
         user_hi(o);
         o.presence_penalty = 0.25;
         o.frequency_penalty = 0.5;
         o.stop_sequences = std::vector<std::string>{"END"};
         // The largest 64-bit unsigned value must come back digit for digit, so seed is written as
         // an integer, not through a double.
         o.seed = 18446744073709551615ull;
         // A fractional top_k is sent unchanged as "k", and the next row shows that 40 is written
         // as 40.0.
         o.top_k = 40.5;
         o.top_p = 0.9;
         // An integral temperature is written as 1.0.
         o.temperature = 1;
         o.max_output_tokens = 100;
       },
       R"({"model":"command-r",)" HI
       R"(,"max_tokens":100,"temperature":1.0,"p":0.9,"k":40.5,"seed":18446744073709551615,)"
       R"("stop_sequences":["END"],"frequency_penalty":0.5,"presence_penalty":0.25})"},
      {"integral k stays a float", [](CallOptions& o) { user_hi(o), o.top_k = 40; },
       R"({"model":"command-r",)" HI R"(,"k":40.0})"},
      {"empty stop list is sent",
       [](CallOptions& o) {
         user_hi(o);
         // emplace() makes an empty vector rather than nullopt, and an empty list is still sent as
         // "stop_sequences":[].
         o.stop_sequences.emplace();
       },
       R"({"model":"command-r",)" HI R"(,"stop_sequences":[]})"},
      {"json format without schema",
       [](CallOptions& o) {
         user_hi(o);
         // JSON format with no schema still writes json_schema, as null.
         o.response_format = core::ResponseFormat{core::ResponseFormat::Json{}};
       },
       R"({"model":"command-r",)" HI
       R"(,"response_format":{"type":"json_object","json_schema":null}})"},
      {"json format: schema kept, name and description dropped",
       [](CallOptions& o) {
         user_hi(o);
         // The schema is copied into json_schema, while the name "n" and description "d" do not
         // appear.
         o.response_format = core::ResponseFormat{
             core::ResponseFormat::Json{test::json(R"({"type":"object"})"), "n", "d"}};
       },
       R"({"model":"command-r",)" HI
       R"(,"response_format":{"type":"json_object","json_schema":{"type":"object"}}})"},
      {"text format leaves nothing",
       [](CallOptions& o) {
         user_hi(o);
         // Text format adds no response_format member, so the body equals the plain user_hi body.
         o.response_format = core::ResponseFormat{core::ResponseFormat::Text{}};
       },
       R"({"model":"command-r",)" HI "}"},
      // Messages.
      {"system texts joined; an empty system message kept",
       [](CallOptions& o) {
         // The tool call inside a system message is skipped, and the texts are joined with no
         // separator: "a" + "b" gives "ab".
         o.prompt.push_back(msg(Role::System, {text("a"), tool_call("c", "t", "null"), text("b")}));
         // A system message with no parts is kept, with content "".
         o.prompt.push_back(msg(Role::System, {}));
       },
       R"({"model":"command-r","messages":[{"role":"system","content":"ab"},)"
       R"({"role":"system","content":""}]})"},
      {"user texts joined, empty text dropped",
       [](CallOptions& o) {
         // With only text parts, content stays a plain string; the empty text adds nothing, so the
         // result is "AB".
         o.prompt.push_back(msg(Role::User, {text("A"), text(""), text("B")}));
       },
       R"({"model":"command-r","messages":[{"role":"user","content":"AB"}]})"},
      {"an image turns the content into items",
       [](CallOptions& o) {
         // One image switches content to an array of typed items. The image becomes a base64 data
         // URL, and the empty text is still dropped.
         o.prompt.push_back(
             msg(Role::User, {text("A"), ContentPart::Image{bytes("hi!?"), "image/jpeg", {}},
                              text(""), text("B")}));
       },
       R"({"model":"command-r","messages":[{"role":"user","content":[{"type":"text","text":"A"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,aGkhPw=="}},)"
       R"({"type":"text","text":"B"}]}]})"},
      {"image file is an image item; IMAGE/png is a document",
       [](CallOptions& o) {
         // The image check is case-sensitive: "image/png" becomes an image_url item, but
         // "IMAGE/png" goes to the top-level documents list, with its bytes as text and its name
         // as title.
         o.prompt.push_back(
             msg(Role::User, {file("ab", "image/png"), file("text", "IMAGE/png", "up.png")}));
       },
       R"({"model":"command-r","messages":[{"role":"user","content":[)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,YWI="}}]}],)"
       R"("documents":[{"data":{"text":"text","title":"up.png"}}]})"},
      {"files become documents; bad UTF-8 replaced; no title without a name",
       [](CallOptions& o) {
         // A message holding only a file keeps content "" and moves the file into documents with
         // title "r.txt". Documents from every message collect in one list after messages.
         o.prompt.push_back(msg(Role::User, {file("report body", "text/plain", "r.txt")}));
         // Byte 0xff is not valid UTF-8 and comes out as U+FFFD. Without a name, the document has
         // no title member.
         o.prompt.push_back(msg(Role::User, {text("q"), file("a\xff"
                                                             "b",
                                                             "application/pdf")}));
       },
       R"({"model":"command-r","messages":[{"role":"user","content":""},)"
       R"({"role":"user","content":"q"}],"documents":[{"data":{"text":"report body","title":"r.txt"}},)"
       R"({"data":{"text":"a�b"}}]})"},
      {"parts Cohere cannot take are dropped without a warning",
       [](CallOptions& o) {
         // Base64 files, file URLs, reasoning and tool results inside a user message add nothing,
         // and the warnings stay "[]".
         o.prompt.push_back(
             msg(Role::User, {ContentPart::FileBase64{"QQ==", "text/plain", {}, {}},
                              ContentPart::FileUrl{"https://x", "image/png", {}},
                              ContentPart::Reasoning{"r", {}, {}}, tool_result("c", "1")}));
       },
       R"({"model":"command-r","messages":[{"role":"user","content":""}]})"},
      {"assistant text; reasoning never sent",
       [](CallOptions& o) {
         // Reasoning parts in an assistant message are left out, and the texts join into "xy".
         o.prompt.push_back(
             msg(Role::Assistant, {ContentPart::Reasoning{"think", {}, {}}, text("x"), text("y")}));
       },
       R"({"model":"command-r","messages":[{"role":"assistant","content":"xy"}]})"},
      {"assistant with tool calls drops its text",
       [](CallOptions& o) {
         // When an assistant message has tool calls, its text is dropped and content is omitted.
         // Arguments are compact JSON inside a string: a null input becomes "{}", and the string
         // input becomes "\"s\"".
         o.prompt.push_back(
             msg(Role::Assistant, {text("calling"), tool_call("c1", "w", "null"),
                                   tool_call("c2", "w", R"({"city": "Paris", "n": [1, 2]})"),
                                   tool_call("c3", "w", R"("s")")}));
       },
       R"({"model":"command-r","messages":[{"role":"assistant","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"w","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"w","arguments":"{\"city\":\"Paris\",\"n\":[1,2]}"}},)"
       R"({"id":"c3","type":"function","function":{"name":"w","arguments":"\"s\""}}]}]})"},
      {"one tool message per result; content text",
       [](CallOptions& o) {
         // Each tool result becomes its own tool message, and text parts are ignored. A string
         // result is unwrapped, so "sunny" and the string "42" appear bare, like the number 42.
         // Other values are written as compact JSON text.
         o.prompt.push_back(
             msg(Role::Tool, {tool_result("a", R"("sunny")"), text("ignored"),
                              tool_result("b", "42"), tool_result("c", R"("42")"),
                              tool_result("d", R"({"t": 1})"), tool_result("e", "null")}));
         // A tool message with no results adds no message at all: the expected list ends at "e".
         o.prompt.push_back(msg(Role::Tool, {text("nothing")}));
       },
       R"({"model":"command-r","messages":[{"role":"tool","content":"sunny","tool_call_id":"a"},)"
       R"({"role":"tool","content":"42","tool_call_id":"b"},)"
       R"({"role":"tool","content":"42","tool_call_id":"c"},)"
       R"({"role":"tool","content":"{\"t\":1}","tool_call_id":"d"},)"
       R"({"role":"tool","content":"null","tool_call_id":"e"}]})"},
      // Tools.
      {"function tools; auto leaves tool_choice out",
       [](CallOptions& o) {
         user_hi(o);
         // The default auto choice writes no tool_choice. Inside function, description follows
         // parameters and is omitted when std::nullopt.
         o.tools = std::vector<core::Tool>{function_tool("w"), function_tool("x", std::nullopt)};
       },
       R"({"model":"command-r",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"w","parameters":{"type":"object"},"description":"Get it"}},)"
       R"({"type":"function","function":{"name":"x","parameters":{"type":"object"}}}]})"},
      {"none and a provider tool",
       [](CallOptions& o) {
         user_hi(o);
         // The provider tool is dropped with an Unsupported warning, and the None choice is sent
         // as "NONE".
         o.tools = std::vector<core::Tool>{provider_tool("cohere.web"), function_tool("x", {})};
         o.tool_choice.type = core::ToolChoice::Type::None;
       },
       R"({"model":"command-r",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"x","parameters":{"type":"object"}}}],"tool_choice":"NONE"})",
       R"([{"Unsupported":{"feature":"provider-defined tool cohere.web","details":null}}])"},
      {"only provider tools: warnings, no tools even when required",
       [](CallOptions& o) {
         user_hi(o);
         // When no function tools remain, both tools and tool_choice are left out, even with
         // Required.
         o.tools = std::vector<core::Tool>{provider_tool("a"), provider_tool("b")};
         o.tool_choice.type = core::ToolChoice::Type::Required;
       },
       R"({"model":"command-r",)" HI "}",
       R"([{"Unsupported":{"feature":"provider-defined tool a","details":null}},)"
       R"({"Unsupported":{"feature":"provider-defined tool b","details":null}}])"},
      {"required",
       [](CallOptions& o) {
         user_hi(o);
         o.tools = std::vector<core::Tool>{function_tool("x", {})};
         o.tool_choice.type = core::ToolChoice::Type::Required;
       },
       R"({"model":"command-r",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"x","parameters":{"type":"object"}}}],"tool_choice":"REQUIRED"})"},
      {"named tool keeps only that name",
       [](CallOptions& o) {
         user_hi(o);
         o.tools = std::vector<core::Tool>{function_tool("x", {}), function_tool("y", {}),
                                           function_tool("x", "again")};
         // A named choice keeps every tool with that name, including both "x" entries in order,
         // drops "y", and sends "REQUIRED".
         o.tool_choice = core::ToolChoice::tool("x");
       },
       R"({"model":"command-r",)" HI
       R"(,"tools":[{"type":"function","function":{"name":"x","parameters":{"type":"object"}}},)"
       R"({"type":"function","function":{"name":"x","parameters":{"type":"object"},"description":"again"}}],"tool_choice":"REQUIRED"})"},
      {"named tool not among them: empty list, still required",
       [](CallOptions& o) {
         user_hi(o);
         o.tools = std::vector<core::Tool>{function_tool("x", {})};
         // Names match exactly, so "X" keeps nothing. An empty tools list is still sent with
         // "REQUIRED".
         o.tool_choice = core::ToolChoice::tool("X");
       },
       R"({"model":"command-r",)" HI R"(,"tools":[],"tool_choice":"REQUIRED"})"},
      {"empty tool list", [](CallOptions& o) { user_hi(o), o.tools.emplace(); },
       R"({"model":"command-r",)" HI "}"},
  };
  // Each row starts from default CallOptions so no edit leaks into the next row. SCOPED_TRACE puts
  // the row name on any failure.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallOptions o;
    c.edit(o);
    // The model id is passed separately from the options and always leads the body.
    CohereChatBody got = build_cohere_chat_body("command-r", o, c.stream);
    EXPECT_EQ(test::text(got.body), c.body);
    EXPECT_EQ(warnings_text(got.warnings), c.warnings);
  }
}

TEST(BuildCohereThinking, Table) {
  using E = core::ReasoningEffort;
  struct ThinkingCase {
    const char* name;
    std::optional<E> reasoning;
    const char* options;   // provider options object, or nullptr
    const char* thinking;  // "none" when absent
  };
  // Absent and ProviderDefault effort give no thinking, None gives disabled, and each other level
  // gives a fixed budget. An options budget overrides the effort. The type is copied even when "",
  // and 0 is kept as a budget. Negative or fractional budgets are omitted, and a non-string type
  // falls back to "enabled". A null thinking enables even with None. An empty or non-object
  // "cohere" falls back to the effort. Other providers' keys are ignored.
  static const ThinkingCase kCases[] = {
      {"absent", std::nullopt, nullptr, "none"},
      {"provider-default", E::ProviderDefault, nullptr, "none"},
      {"none disables", E::None, nullptr, R"({"type":"disabled"})"},
      {"minimal", E::Minimal, nullptr, R"({"type":"enabled","token_budget":1024})"},
      {"low", E::Low, nullptr, R"({"type":"enabled","token_budget":3277})"},
      {"medium", E::Medium, nullptr, R"({"type":"enabled","token_budget":9830})"},
      {"high", E::High, nullptr, R"({"type":"enabled","token_budget":19661})"},
      {"xhigh", E::XHigh, nullptr, R"({"type":"enabled","token_budget":29491})"},
      {"option budget wins over reasoning", E::High,
       R"({"cohere":{"thinking":{"tokenBudget":500}}})",
       R"({"type":"enabled","token_budget":500})"},
      {"option type copied, other members dropped", std::nullopt,
       R"({"cohere":{"thinking":{"type":"","tokenBudget":0,"x":1}}})",
       R"({"type":"","token_budget":0})"},
      {"negative budget left out", std::nullopt, R"({"cohere":{"thinking":{"tokenBudget":-5}}})",
       R"({"type":"enabled"})"},
      {"fractional budget left out", std::nullopt,
       R"({"cohere":{"thinking":{"tokenBudget":2.5,"type":7}}})", R"({"type":"enabled"})"},
      {"null thinking still enables", E::None, R"({"cohere":{"thinking":null}})",
       R"({"type":"enabled"})"},
      {"empty cohere object falls back", E::Low, R"({"cohere":{}})",
       R"({"type":"enabled","token_budget":3277})"},
      {"cohere not an object falls back", E::None, R"({"cohere":[1]})", R"({"type":"disabled"})"},
      {"other provider ignored", std::nullopt, R"({"openai":{"thinking":{}}})", "none"},
  };
  for (const ThinkingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<core::ProviderOptionsMap> options;
    // A nullptr options string leaves the map as nullopt, which is distinct from an empty "cohere"
    // object.
    if (c.options) options = test::json(c.options).as_object();
    auto got = build_cohere_thinking(c.reasoning, options);
    // A nullopt result prints as "none" so it can share the table's text column.
    EXPECT_EQ(got ? test::text(*got) : std::string("none"), c.thinking);
  }
  // In the body it comes last.
  CallOptions o;
  user_hi(o);
  o.reasoning = E::High;
  o.tools = std::vector<core::Tool>{function_tool("x", {})};
  // Even with choice None, the tools list is sent along with "NONE". thinking follows tool_choice,
  // and stream sits right after messages.
  o.tool_choice.type = core::ToolChoice::Type::None;
  EXPECT_EQ(
      test::text(build_cohere_chat_body("m", o, true).body),
      R"({"model":"m",)" HI
      R"(,"stream":true,"tools":[{"type":"function","function":{"name":"x","parameters":{"type":"object"}}}],)"
      R"("tool_choice":"NONE","thinking":{"type":"enabled","token_budget":19661}})");
}

// cohere_request_headers starts from "Authorization: Bearer <key>" and lets call headers replace
// it only under the exact same name.
TEST(CohereRequestHeaders, CallHeadersReplaceByExactName) {
  // Flattens the header list to "k=v;" pairs so its order and contents compare as one string.
  auto list = [](CohereHeaderMap m) {
    std::string out;
    for (const auto& [k, v] : cohere_header_list(std::move(m))) out += k + "=" + v + ";";
    return out;
  };
  // An empty key is not rejected; it yields "Bearer " with a trailing space.
  EXPECT_EQ(list(cohere_request_headers("k", std::nullopt)), "Authorization=Bearer k;");
  EXPECT_EQ(list(cohere_request_headers("", std::nullopt)), "Authorization=Bearer ;");
  // An exact "Authorization" call header replaces the default, and other call headers are added.
  EXPECT_EQ(
      list(cohere_request_headers(
          "k", std::map<std::string, std::string>{{"Authorization", "Token t"}, {"X-A", "1"}})),
      "Authorization=Token t;X-A=1;");
  // Name matching is case-sensitive, so lowercase "authorization" is added beside the default
  // instead of replacing it.
  EXPECT_EQ(list(cohere_request_headers(
                "k", std::map<std::string, std::string>{{"authorization", "other"}})),
            "Authorization=Bearer k;authorization=other;");
}

}  // namespace
}  // namespace welko::providers::cohere
