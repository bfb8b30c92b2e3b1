/*
 * Tests the pure mapping from a Mistral chat completion to the core result types. It covers
 * content split into text and reasoning, finish-reason mapping, usage conversion with its
 * cached-token precedence, and the whole-response mapping. Usage cases go through
 * read_chat_completion_response first, so they use the same wire struct a real reply fills. The
 * last test checks content order, response info, defaults for a bare choice, and the error for an
 * empty choice list.
 */
#include "providers/mistral/mistral_response.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"
#include "support/record_text.hpp"

namespace welko::providers::mistral {
namespace {

using test::usage_text;

// A named wrapper so the table reads as content values; test::json parses the literal into a
// JsonValue.
std::optional<core::JsonValue> content(const char* json) { return test::json(json); }

TEST(MistralContent, TextAndReasoning) {
  struct Case {
    const char* content;
    std::optional<std::string> text;
    std::optional<std::string> reasoning;
  };
  // String content is text as given. For array content, every text part's text is joined into
  // text, and every thinking part's nested text parts are joined into reasoning. An empty join
  // becomes nullopt. A thinking part holding a flat string, a text part whose text is not a
  // string, and non-object items add nothing. Null, a number and a bare object yield neither text
  // nor reasoning.
  const Case kCases[] = {
      {R"("Hello")", "Hello", std::nullopt},
      {R"("")", std::nullopt, std::nullopt},
      {R"([{"type":"thinking","thinking":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"type":"text","text":"c"}])",
       "c", "ab"},
      {R"([{"type":"text","text":"x"},{"type":"thinking","thinking":[{"type":"text","text":"r"}]},{"type":"text","text":"y"}])",
       "xy", "r"},
      {R"([{"type":"thinking","thinking":"flat"},{"type":"text","text":5},"s",{"type":"image_url"}])",
       std::nullopt, std::nullopt},
      {R"([{"type":"text","text":""},{"type":"thinking","thinking":[{"type":"text","text":""}]}])",
       std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"5", std::nullopt, std::nullopt},
      {R"({"type":"text","text":"obj"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    std::optional<core::JsonValue> value = content(c.content);
    // Both functions take an optional, so a parsed JSON null is turned into an absent value to
    // reach that path.
    if (value->is_null()) value.reset();
    EXPECT_EQ(mistral_content_text(value), c.text);
    EXPECT_EQ(mistral_content_reasoning(value), c.reasoning);
  }
}

TEST(MapMistralFinishReason, Table) {
  using U = core::UnifiedFinishReason;
  // Matching is exact and case-sensitive, so "LENGTH" maps to Other while "model_length" maps to
  // Length. The raw string is kept beside the unified value in every row.
  const std::pair<const char*, U> kCases[] = {
      {"stop", U::Stop},
      {"length", U::Length},
      {"model_length", U::Length},
      {"tool_calls", U::ToolCalls},
      {"content_filter", U::ContentFilter},
      {"LENGTH", U::Other},
      {"", U::Other},
      {"error", U::Other},
  };
  for (const auto& [raw, unified] : kCases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(map_mistral_finish_reason(raw), (core::FinishReason{unified, std::string(raw)}));
  }
}

TEST(ConvertMistralUsage, CachedCountPrecedence) {
  // The cached count is the first non-null of num_cached_tokens,
  // prompt_tokens_details.cached_tokens and prompt_token_details.cached_tokens. no_cache is
  // prompt_tokens minus that count, floored at 0: 100 - 30 gives 70, while 10 - 30 gives 0. A
  // missing prompt_tokens counts as 0. A cached count of 0, or none at all, leaves cache_read out
  // of the text.
  const std::pair<const char*, const char*> kCases[] = {
      // A present num_cached_tokens wins, even 0.
      {R"({"prompt_tokens":100,"num_cached_tokens":0,"prompt_tokens_details":{"cached_tokens":40}})",
       R"({"total":100,"no_cache":100})"},
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":null},"prompt_token_details":{"cached_tokens":30}})",
       R"({"total":100,"no_cache":70,"cache_read":30})"},
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":40},"prompt_token_details":{"cached_tokens":30}})",
       R"({"total":100,"no_cache":60,"cache_read":40})"},
      // no_cache never goes below 0.
      {R"({"prompt_tokens":10,"num_cached_tokens":30})",
       R"({"total":10,"no_cache":0,"cache_read":30})"},
      {R"({"num_cached_tokens":5})", R"({"total":0,"no_cache":0,"cache_read":5})"},
      {"{}", R"({"total":0,"no_cache":0})"},
  };
  for (const auto& [in, input] : kCases) {
    SCOPED_TRACE(in);
    // Each usage fragment is wrapped in a minimal reply with no choices, which the reader still
    // accepts.
    auto usage = read_chat_completion_response(std::string(R"({"choices":[],"usage":)") + in + "}");
    ASSERT_TRUE(usage.ok());
    core::Usage u = convert_mistral_usage(usage->usage);
    EXPECT_EQ(test::text(core::token_usage_to_value(u.input_tokens)), input);
    // No case sets completion_tokens, so output is a total of 0 with no breakdown.
    EXPECT_EQ(u.output_tokens, (core::TokenUsage{0, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt}));
    // raw must be exactly what write_mistral_usage renders for the same wire usage.
    EXPECT_EQ(test::text(*u.raw), test::text(write_mistral_usage(usage->usage)));
  }
}

TEST(MapMistralChatResponse, ContentOrderAndResponseInfo) {
  // One reply checks several rules. The second choice is ignored, so "second" never appears.
  // Reasoning is emitted before text here even though it follows text in the array. Tool arguments
  // are parsed as JSON when they can be ("null" becomes JSON null), are kept as a string when they
  // cannot ("oops"), and become "" when absent.
  auto r = map_mistral_chat_response(
      R"({"id":"m1","created":0,"choices":[{"message":{"role":"assistant","content":[
        {"type":"text","text":"answer"},{"type":"thinking","thinking":[{"type":"text","text":"why"}]}],
        "tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{\"a\":1}"}},
                      {"id":"t2","function":{"name":"g","arguments":"null"}},
                      {"id":"t3","function":{"name":"h","arguments":"oops"}},
                      {"id":"t4","function":{"name":"k"}}]},"finish_reason":"model_length"},
        {"message":{"role":"assistant","content":"second"},"finish_reason":"stop"}],
        "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
      test::json(R"({"model":"m"})"), {{"x-request-id", "r"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string content;
  core::json::JsonWriter w(content);
  w.begin_array();
  for (const auto& c : r->content) core::write_language_model_content(w, c);
  w.end_array();
  EXPECT_EQ(content,
            R"([{"Reasoning":{"text":"why","provider_metadata":null}},{"Text":{"text":"answer"}},)"
            R"({"ToolCall":{"tool_call_id":"t1","tool_name":"f","input":{"a":1}}},)"
            R"({"ToolCall":{"tool_call_id":"t2","tool_name":"g","input":null}},)"
            R"({"ToolCall":{"tool_call_id":"t3","tool_name":"h","input":"oops"}},)"
            R"({"ToolCall":{"tool_call_id":"t4","tool_name":"k","input":""}}])");
  EXPECT_EQ(r->finish_reason,
            (core::FinishReason{core::UnifiedFinishReason::Length, std::string("model_length")}));
  // created 0 is rendered as the epoch timestamp with a +00:00 offset.
  EXPECT_EQ(r->response, (core::ResponseInfo{"m1", "1970-01-01T00:00:00+00:00", std::nullopt}));
  // no_cache equals prompt_tokens since no cached count is present. The raw usage lists every wire
  // field, null when absent.
  EXPECT_EQ(
      usage_text(r->usage),
      R"({"input_tokens":{"total":3,"no_cache":3},"output_tokens":{"total":4},)"
      R"("raw":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"num_cached_tokens":null,"prompt_tokens_details":null,"prompt_token_details":null}})");
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_FALSE(r->provider_metadata);

  // A choice with no content, tool calls or finish_reason yields empty content and an Other finish
  // with no raw text. The response info is default because id and created are missing.
  auto bare = map_mistral_chat_response(
      R"({"choices":[{"message":{"role":"assistant"}}],"usage":{}})", nullptr, {});
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->content.empty());
  EXPECT_EQ(bare->finish_reason,
            (core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt}));
  EXPECT_EQ(bare->response, core::ResponseInfo{});

  // An empty choices list is a data error, not an empty result.
  auto none = map_mistral_chat_response(R"({"choices":[],"usage":{}})", nullptr, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), core::ErrorKind::InvalidResponseData);
  EXPECT_EQ(none.error().message(), "no choices in response");
}

}  // namespace
}  // namespace welko::providers::mistral
