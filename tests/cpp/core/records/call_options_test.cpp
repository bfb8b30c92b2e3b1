/*
 * Checks how make_call_options builds a CallOptions from a prompt and GenerateTextOptions, and how
 * call_options_to_value turns the result into JSON. It also checks the value forms of the option
 * types that CallOptions contains.
 */
#include "core/records/call_options.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "core/json/json_writer.hpp"

namespace welko::core {
namespace {

// Fails the current test when the conversion reports an error, and returns the value's compact
// text.
std::string value_text(const CallOptions& c) {
  auto v = call_options_to_value(c);
  EXPECT_TRUE(v.ok());
  return json::value_to_string(*v);
}

// With nothing given, every written member is null except tool_choice, which defaults to "auto";
// session_id is left out when unset rather than written as null.
TEST(CallOptionsValue, NothingGiven) {
  CallOptions c = make_call_options({}, GenerateTextOptions{});
  EXPECT_EQ(
      value_text(c),
      R"({"prompt":[],"max_output_tokens":null,"temperature":null,"stop_sequences":null,)"
      R"("top_p":null,"top_k":null,"presence_penalty":null,"frequency_penalty":null,)"
      R"("response_format":null,"seed":null,"tools":null,"tool_choice":"auto","headers":null,)"
      R"("provider_options":null,"reasoning":null,"body_overrides":null,"max_retries":null,)"
      R"("timeout":null,"include_raw_chunks":null})");
  // Exactly the 19 members listed above are written, no more.
  EXPECT_EQ(call_options_to_value(c)->as_object().size(), 19u);
}

// Extremes are kept exact: the u32 and u64 maxima stay integers and -0.0 keeps its sign, while
// top_k is written as 40.0.
TEST(CallOptionsValue, EveryMemberGiven) {
  GenerateTextOptions o;
  o.max_output_tokens = 4294967295u;
  o.temperature = 1.0;
  o.stop_sequences = std::vector<std::string>{"\n"};
  o.top_p = 0.5;
  o.top_k = 40;
  o.presence_penalty = -0.0;
  o.frequency_penalty = 1.5e-7;
  o.response_format = ResponseFormat{ResponseFormat::Json{{}, "answer", {}}};
  o.seed = 18446744073709551615ull;
  // A FunctionTool writes only type, name and input_schema when its optional members are empty,
  // and a ProviderTool writes args as null.
  o.tools = std::vector<Tool>{FunctionTool{"f", {}, boost::json::object{}, {}, {}, {}},
                              ProviderTool{"web_search", "search", nullptr}};
  o.tool_choice = ToolChoice::tool("f");
  o.headers = HeaderMap{{"x-a", "1"}};
  o.provider_options = boost::json::object{{"openai", 5}};
  o.reasoning = ReasoningEffort::ProviderDefault;
  // instructions does not appear in the written value.
  o.instructions = "dropped: already in the prompt";
  o.body_overrides = boost::json::object{{"k", true}};
  o.max_retries = 0;
  // Unset timeout members are written as null, so only chunk_ms carries 500.
  o.timeout = TimeoutConfiguration{{}, {}, 500};
  o.session_id = "s1";
  o.include_raw_chunks = false;
  // abort_signal and call_id are carried on CallOptions but never written; the value has no key
  // for either.
  o.abort_signal = AbortSignal();
  LanguageModelPromptMessage m{Role::System, {ContentPart::Text{"be brief", {}}}, {}};
  CallOptions c = make_call_options({m}, std::move(o));
  ASSERT_TRUE(c.abort_signal.has_value());
  EXPECT_FALSE(c.call_id.has_value());
  EXPECT_EQ(
      value_text(c),
      R"({"prompt":[{"role":"system","content":[{"type":"text","text":"be brief"}],"provider_options":null}],)"
      R"("max_output_tokens":4294967295,"temperature":1.0,"stop_sequences":["\n"],"top_p":0.5,)"
      R"("top_k":40.0,"presence_penalty":-0.0,"frequency_penalty":1.5e-7,)"
      R"("response_format":{"Json":{"schema":null,"name":"answer","description":null}},)"
      R"("seed":18446744073709551615,)"
      R"("tools":[{"type":"function","name":"f","input_schema":{}},{"type":"provider","id":"web_search","name":"search","args":null}],)"
      R"("tool_choice":{"type":"tool","toolName":"f"},"headers":{"x-a":"1"},)"
      R"("provider_options":{"openai":5},"reasoning":"provider-default","body_overrides":{"k":true},)"
      R"("max_retries":0,"timeout":{"total_ms":null,"first_chunk_ms":null,"chunk_ms":500},)"
      R"("session_id":"s1","include_raw_chunks":false})");
}

TEST(OptionValueForms, Table) {
  EXPECT_EQ(json::value_to_string(response_format_to_value(ResponseFormat{})), R"("Text")");
  EXPECT_EQ(json::value_to_string(timeout_configuration_to_value({})),
            R"({"total_ms":null,"first_chunk_ms":null,"chunk_ms":null})");
  // The reasoning words follow the enum's order, so casting 0 through 6 yields each of them in
  // turn.
  const char* words[] = {"provider-default", "none", "minimal", "low", "medium", "high", "xhigh"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(fmt_reasoning_effort(static_cast<ReasoningEffort>(i)), words[i]);
  }
  EXPECT_EQ(fmt_reasoning_effort(ReasoningEffort::ProviderDefault).size(), 16u);
  // When every optional member is given, the tool writes description, strict, provider_options and
  // input_examples after input_schema.
  FunctionTool full{"f",
                    "d",
                    boost::json::object{},
                    true,
                    boost::json::object{{"a", 1}},
                    std::vector<JsonValue>{1, "x"}};
  EXPECT_EQ(
      json::value_to_string(tool_to_value(full)),
      R"({"type":"function","name":"f","description":"d","input_schema":{},"strict":true,"provider_options":{"a":1},"input_examples":[1,"x"]})");
  // Required, with no tool name, is written as a bare string rather than an object.
  EXPECT_EQ(json::value_to_string(tool_choice_to_value({ToolChoice::Type::Required, {}})),
            R"("required")");
}

}  // namespace
}  // namespace welko::core
