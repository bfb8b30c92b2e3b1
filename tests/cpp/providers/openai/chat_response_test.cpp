#include "providers/openai/chat_response.hpp"

#include <gtest/gtest.h>

#include "core/time/calendar.hpp"
#include "providers/openai/provider_option.hpp"
#include "support/json_text.hpp"
#include "transport/request/http_date.hpp"

namespace welko::providers::openai {
namespace {

TEST(ConvertOpenAIUsage, Table) {
  struct Case {
    const char* usage;
    core::TokenUsage input;
    core::TokenUsage output;
  };
  const std::optional<std::uint32_t> none;
  const Case kCases[] = {
      // Top-level cached_tokens wins over the details; cache writes come off no_cache too.
      {R"({"prompt_tokens":100,"cached_tokens":30,"prompt_tokens_details":{"cached_tokens":50,"cache_write_tokens":10}})",
       {100, 60, 30, 10, none, none},
       {0, none, none, none, 0, 0}},
      // Subtractions stop at zero.
      {R"({"prompt_tokens":10,"cached_tokens":20,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":8}})",
       {10, 0, 20, none, none, none},
       {5, none, none, none, 0, 8}},
      {"{}", {0, 0, 0, none, none, none}, {0, none, none, none, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.usage);
    core::JsonValue v = test::json(c.usage);
    auto record = read_usage_response(v);
    ASSERT_TRUE(record.ok());
    core::Usage u = convert_openai_usage(*record, test::json(c.usage));
    EXPECT_EQ(u.input_tokens, c.input);
    EXPECT_EQ(u.output_tokens, c.output);
    EXPECT_EQ(test::text(*u.raw), c.usage);
  }
}

TEST(MapOpenAIFinishReason, Table) {
  struct Case {
    const char* raw;
    core::UnifiedFinishReason unified;
  };
  static const Case kCases[] = {{"stop", core::UnifiedFinishReason::Stop},
                                {"length", core::UnifiedFinishReason::Length},
                                {"content_filter", core::UnifiedFinishReason::ContentFilter},
                                {"tool_calls", core::UnifiedFinishReason::ToolCalls},
                                {"function_call", core::UnifiedFinishReason::Other},
                                {"STOP", core::UnifiedFinishReason::Other},
                                {"", core::UnifiedFinishReason::Other}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(map_openai_finish_reason(c.raw), (core::FinishReason{c.unified, std::string(c.raw)}));
  }
}

TEST(OpenAICreatedTimestamp, Table) {
  // Counts of 2^63 and above read as negative: instants before 1970.
  auto at = [](std::int64_t year, unsigned month, unsigned day, std::int64_t second) {
    return static_cast<std::uint64_t>(core::days_from_civil(year, month, day) * 86400 + second);
  };
  struct Case {
    std::uint64_t created;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {253402300800, "+10000-01-01T00:00:00+00:00"},
      {18446744073709551615ull, "1969-12-31T23:59:59+00:00"},
      {at(0, 1, 1, 0), "0000-01-01T00:00:00+00:00"},
      {at(-1, 12, 31, 3661), "-0001-12-31T01:01:01+00:00"},
      {at(262142, 12, 31, 86399), "+262142-12-31T23:59:59+00:00"},
      {at(262143, 1, 1, 0), std::nullopt},
      {at(-262143, 1, 1, 0), "-262143-01-01T00:00:00+00:00"},
      {at(-262143, 1, 1, -1), std::nullopt},
      {9223372036854775808ull, std::nullopt},  // the most negative count
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.created);
    EXPECT_EQ(openai_created_timestamp(c.created), c.expected);
  }
}

TEST(OpenAIToolInput, UnparseableArgumentsStayText) {
  EXPECT_EQ(test::text(openai_tool_input(R"({"a":1})")), R"({"a":1})");
  EXPECT_EQ(test::text(openai_tool_input("")), R"("")");
  EXPECT_EQ(test::text(openai_tool_input("{oops")), R"("{oops")");
}

// True when the value and every part of it live in default storage.
bool in_default_storage(const core::JsonValue& v) {
  if (v.storage().get() != boost::json::storage_ptr().get()) return false;
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!in_default_storage(e)) return false;
  } else if (v.is_object()) {
    for (const auto& m : v.get_object())
      if (!in_default_storage(m.value())) return false;
  }
  return true;
}

// A choice's logprob entries are joined as a stream joins its pieces': the text's, then a
// refusal's. Both routes: the plain reply, and one with a repeated member (read from the tree).
TEST(MapOpenAIChatResponse, LogprobsJoinedAsTheStreamJoinsThem) {
  struct Case {
    const char* logprobs;  // the choice's "logprobs" member
    const char* joined;    // the metadata's "logprobs"; nullptr: none
  };
  static const Case kCases[] = {
      {R"({"content":[{"token":"hi"}],"refusal":null})", R"([{"token":"hi"}])"},
      {R"({"content":null,"refusal":[{"token":"n"},{"token":"o"}]})",
       R"([{"token":"n"},{"token":"o"}])"},
      {R"({"refusal":[2],"content":[1]})", "[1,2]"},
      {R"({"content":[],"refusal":null})", "[]"},
      {R"({"content":null})", "null"},
      {R"({"refusal":null})", "null"},
      {"{}", nullptr},
      {"null", nullptr},
      {"5", nullptr},
  };
  for (const Case& c : kCases) {
    for (const char* head :
         {R"({"id":"c1","model":"m",)", R"({"id":"c1","id":"c1","model":"m",)"}) {
      const std::string body = std::string(head) +
                               R"("choices":[{"message":{"role":"assistant","content":"hi"},)" +
                               R"("logprobs":)" + c.logprobs + "}],\"usage\":{}}";
      SCOPED_TRACE(body);
      auto out = map_openai_chat_response(body, {}, test::json("{}"), {});
      ASSERT_TRUE(out.ok()) << out.error().message();
      const core::JsonValue& openai = out->provider_metadata->get_object().at("openai");
      const core::JsonValue* joined = openai.get_object().if_contains("logprobs");
      if (c.joined == nullptr) {
        EXPECT_EQ(joined, nullptr);
      } else {
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(test::text(*joined), c.joined);
      }
    }
  }
}

// The reply is read through a scratch arena, or parsed into one, that is gone once the mapping
// returns: every JSON value the result keeps must live in default storage, with the content the
// reply had. Both routes: the plain reply, and one with a repeated member (read from the tree).
TEST(MapOpenAIChatResponse, KeptValuesOutliveTheParse) {
  const std::string rest =
      R"("created":0,"choices":[{"message":{"role":"assistant",)"
      R"("content":"hi","tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{\"a\":[1]}"}}],)"
      R"("annotations":[{"type":"url_citation","url_citation":{"url":"https://e.x/a-long-url",)"
      R"("title":"A title past the inline size"}}]},"finish_reason":"stop",)"
      R"("logprobs":{"content":[{"token":"hi","logprob":-0.5}]}}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})";
  for (const std::string& body :
       {R"({"id":"c1","model":"m",)" + rest, R"({"id":"c1","model":"x","model":"m",)" + rest}) {
    SCOPED_TRACE(body);
    auto out = map_openai_chat_response(body, {}, test::json(R"({"model":"m"})"), {});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->response.model_id, "m");
    ASSERT_TRUE(out->usage.raw);
    EXPECT_TRUE(in_default_storage(*out->usage.raw));
    EXPECT_EQ(
        test::text(*out->usage.raw),
        R"({"prompt_tokens":3,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}})");
    EXPECT_EQ(out->usage.input_tokens.cache_read, 1u);
    ASSERT_TRUE(out->provider_metadata);
    EXPECT_TRUE(in_default_storage(*out->provider_metadata));
    EXPECT_EQ(test::text(*out->provider_metadata),
              R"({"openai":{"logprobs":[{"token":"hi","logprob":-0.5}]}})");
    ASSERT_EQ(out->content.size(), 3u);
    const auto& call = std::get<core::LanguageModelContent::ToolCall>(out->content[1].value);
    EXPECT_EQ(test::text(call.input), R"({"a":[1]})");
    EXPECT_TRUE(in_default_storage(call.input));
    const auto& source = std::get<core::LanguageModelContent::Source>(out->content[2].value);
    EXPECT_EQ(source.title, "A title past the inline size");
    EXPECT_EQ(test::text(*out->request_body), R"({"model":"m"})");
  }
}

TEST(OpenAIProviderOption, GroqSectionHidesOpenAI) {
  const auto options = test::json(R"({"groq":{"user":"a"},"openai":{"user":"b"}})").as_object();
  EXPECT_EQ(test::text(*openai_provider_option(options, "groq", "user")), R"("a")");
  EXPECT_EQ(test::text(*openai_provider_option(options, "openai", "user")), R"("b")");
  const auto not_object = test::json(R"({"groq":5,"openai":{"user":"b"}})").as_object();
  EXPECT_EQ(test::text(*openai_provider_option(not_object, "groq", "user")), R"("b")");
  EXPECT_EQ(openai_provider_option(options, "deepseek", "missing"), nullptr);
}

}  // namespace
}  // namespace welko::providers::openai
