/*
 * Tests the pieces that read an xAI chat reply: finish-reason mapping, usage conversion with
 * saturating sums, and source ids from a shared counter. It also tests map_xai_chat_response,
 * which turns a whole reply body into a DoGenerateResult or an error of a given kind. The
 * map_reply helper fixes the status at 200 and passes a request body, which the mapper checks for
 * echoed assistant text. Source ids come from the global counter, so tests compare their numbers
 * with each other rather than exact ids.
 */
#include "providers/xai/xai_response.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/json_text.hpp"
#include "support/record_text.hpp"

namespace welko::providers::xai {
namespace {

using test::usage_text;

TEST(MapXaiFinishReason, Table) {
  using U = core::UnifiedFinishReason;
  // Matching is exact: "Stop" with a capital and the empty string fall to Other, and
  // "function_call" counts as a tool call; each case expects the raw string kept as given.
  const std::pair<const char*, U> kCases[] = {
      {"stop", U::Stop},
      {"length", U::Length},
      {"tool_calls", U::ToolCalls},
      {"function_call", U::ToolCalls},
      {"content_filter", U::ContentFilter},
      {"Stop", U::Other},
      {"", U::Other},
      {"error", U::Other},
  };
  for (const auto& [raw, unified] : kCases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(map_xai_finish_reason(raw), (core::FinishReason{unified, std::string(raw)}));
  }
}

TEST(ConvertXaiUsage, Table) {
  // First case: no_cache is 100 minus 30 cached, so 70, and the output total is 20 completion plus
  // 5 reasoning, so 25, while text stays 20. Second case: cached 30 exceeds prompt 10, so prompt
  // counts as no_cache and the input total becomes 10 plus 30, so 40, and missing completion gives
  // zeros. Third case: 4000000000 plus 4000000000 caps at 4294967295, the largest 32-bit unsigned
  // value.
  const std::pair<const char*, const char*> kCases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30},"completion_tokens_details":{"reasoning_tokens":5}})",
       R"({"input_tokens":{"total":100,"no_cache":70,"cache_read":30},"output_tokens":{"total":25,"text":20,"reasoning":5},)"
       R"("raw":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":null,"prompt_tokens_details":{"text_tokens":null,"audio_tokens":null,"image_tokens":null,"cached_tokens":30},)"
       R"("completion_tokens_details":{"reasoning_tokens":5,"audio_tokens":null,"accepted_prediction_tokens":null,"rejected_prediction_tokens":null}}})"},
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":30}})",
       R"({"input_tokens":{"total":40,"no_cache":10,"cache_read":30},"output_tokens":{"total":0,"text":0,"reasoning":0},)"
       R"("raw":{"prompt_tokens":10,"completion_tokens":null,"total_tokens":null,"prompt_tokens_details":{"text_tokens":null,"audio_tokens":null,"image_tokens":null,"cached_tokens":30},"completion_tokens_details":null}})"},
      // Sums saturate instead of wrapping.
      {R"({"prompt_tokens":4000000000,"completion_tokens":4000000000,"prompt_tokens_details":{"cached_tokens":4294967295},"completion_tokens_details":{"reasoning_tokens":4000000000}})",
       R"({"input_tokens":{"total":4294967295,"no_cache":4000000000,"cache_read":4294967295},"output_tokens":{"total":4294967295,"text":4000000000,"reasoning":4000000000},)"
       R"("raw":{"prompt_tokens":4000000000,"completion_tokens":4000000000,"total_tokens":null,"prompt_tokens_details":{"text_tokens":null,"audio_tokens":null,"image_tokens":null,"cached_tokens":4294967295},)"
       R"("completion_tokens_details":{"reasoning_tokens":4000000000,"audio_tokens":null,"accepted_prediction_tokens":null,"rejected_prediction_tokens":null}}})"},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    // Converted usage carries the raw counts, with unset members written as null.
    EXPECT_EQ(usage_text(convert_xai_usage(*read_xai_usage(test::json(in)))), out);
  }
  // Zero usage has a cache_write of 0 and no raw member, unlike converted usage.
  EXPECT_EQ(usage_text(xai_zero_usage()),
            R"({"input_tokens":{"total":0,"no_cache":0,"cache_read":0,"cache_write":0},)"
            R"("output_tokens":{"total":0,"text":0,"reasoning":0}})");
}

// Source ids come from one process-wide counter: ids handed out at the same time on many threads
// never collide.
TEST(NextXaiSourceId, EightThreadsGetDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      // Each thread pushes only into its own vector, and ids is sized before any thread starts, so
      // the vectors are never resized while threads run.
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(next_xai_source_id());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (const std::string& id : list) {
      EXPECT_TRUE(id.starts_with("xai-source-"));
      all.insert(id);
    }
  }
  // 8 threads times 1000 ids: a set of 8000 means no id was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

std::uint64_t source_number(const core::LanguageModelContent& c) {
  // Skips the 11 characters of "xai-source-" and reads the counter value that follows.
  return std::stoull(std::get<core::LanguageModelContent::Source>(c.value).id.substr(11));
}

core::Result<core::DoGenerateResult> map_reply(const char* body,
                                               const char* request = R"({"messages":[]})") {
  // Status 200 and one header; the request body defaults to an empty message list, leaving no
  // assistant text to echo.
  return map_xai_chat_response(body, 200, {}, test::json(request), {{"x", "y"}});
}

TEST(MapXaiChatResponse, ContentInOrderWithConsecutiveSources) {
  auto r = map_reply(R"({"id":"r1","model":"grok-x","created":1000000000,
    "choices":[{"message":{"role":"assistant","content":"hi","reasoning_content":"think",
      "tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":" {\"a\":1} "}},
                    {"id":"t2","function":{"name":"g","arguments":"not json"}},
                    {"id":"t3","function":{"name":"h","arguments":""}}]},
      "finish_reason":"function_call"},{"message":{"role":"assistant","content":"second"}}],
    "citations":["https://a","https://b"]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Seven parts: text, reasoning, three tool calls and two citation sources; the second choice
  // adds nothing.
  ASSERT_EQ(r->content.size(), 7u);
  std::string content;
  core::json::JsonWriter w(content);
  // Only the first five are written out, since source ids depend on the shared counter.
  for (std::size_t i = 0; i < 5; ++i) core::write_language_model_content(w, r->content[i]);
  // Arguments that parse as JSON become a JSON value with the spaces trimmed; anything else,
  // including the empty string, stays a string.
  EXPECT_EQ(content,
            R"({"Text":{"text":"hi"}},{"Reasoning":{"text":"think","provider_metadata":null}},)"
            R"({"ToolCall":{"tool_call_id":"t1","tool_name":"f","input":{"a":1}}},)"
            R"({"ToolCall":{"tool_call_id":"t2","tool_name":"g","input":"not json"}},)"
            R"({"ToolCall":{"tool_call_id":"t3","tool_name":"h","input":""}})");
  // The two citations take back-to-back counter values, in the order they appear.
  EXPECT_EQ(source_number(r->content[6]), source_number(r->content[5]) + 1);
  const auto& source = std::get<core::LanguageModelContent::Source>(r->content[5].value);
  EXPECT_EQ(source.url, "https://a");
  EXPECT_EQ(source.source_type, "url");
  EXPECT_EQ(r->finish_reason, (core::FinishReason{core::UnifiedFinishReason::ToolCalls,
                                                  std::string("function_call")}));
  // created is in seconds: 1000000000 becomes 2001-09-09T01:46:40 in UTC.
  EXPECT_EQ(r->response, (core::ResponseInfo{"r1", "2001-09-09T01:46:40+00:00", "grok-x"}));
  // The body has no usage member, so the result carries zero usage.
  EXPECT_EQ(usage_text(r->usage), usage_text(xai_zero_usage()));
  // The request body passed in comes back unchanged on the result.
  EXPECT_EQ(test::text(*r->request_body), R"({"messages":[]})");
}

TEST(MapXaiChatResponse, EchoEmptyAndAbsentMembers) {
  const char* ends_with_assistant =
      R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"Hello"}]})";
  // Reply text equal to the last assistant message of the request is taken as an echo and dropped;
  // "Hello!" differs and is kept.
  auto echo = map_reply(R"({"choices":[{"message":{"role":"assistant","content":"Hello"}}]})",
                        ends_with_assistant);
  ASSERT_TRUE(echo.ok());
  EXPECT_TRUE(echo->content.empty());
  auto longer = map_reply(R"({"choices":[{"message":{"role":"assistant","content":"Hello!"}}]})",
                          ends_with_assistant);
  ASSERT_EQ(longer->content.size(), 1u);

  // Empty strings yield no parts, a null error is not a failure, a created of 0 gives the epoch,
  // and a missing finish_reason maps to Other with no raw value.
  auto empty = map_reply(
      R"({"choices":[{"message":{"role":"assistant","content":"","reasoning_content":""}}],"error":null,"created":0})");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->content.empty());
  EXPECT_EQ(empty->finish_reason,
            (core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt}));
  EXPECT_EQ(empty->response,
            (core::ResponseInfo{std::nullopt, "1970-01-01T00:00:00+00:00", std::nullopt}));
}

// Logprob entries asked for come in the OpenAI form, the text's then a refusal's, beside the
// refusal mark; a reply with neither has no provider metadata.
TEST(MapXaiChatResponse, ProviderMetadataHoldsLogprobsAndTheRefusal) {
  struct Case {
    std::string choice;
    const char* metadata;  // nullptr: none
  };
  const std::string hi = R"("message":{"role":"assistant","content":"hi"})";
  const std::string no = R"("message":{"role":"assistant","content":null,"refusal":"no"})";
  const Case kCases[] = {
      {"{" + hi + "}", nullptr},
      {"{" + hi + R"(,"logprobs":null})", nullptr},
      {"{" + hi + R"(,"logprobs":{"content":[{"token":"hi"}],"refusal":null}})",
       R"({"xai":{"logprobs":[{"token":"hi"}]}})"},
      {"{" + no + R"(,"logprobs":{"content":null,"refusal":[{"token":"n"},{"token":"o"}]}})",
       R"({"xai":{"logprobs":[{"token":"n"},{"token":"o"}],"refusal":true}})"},
      {"{" + hi + R"(,"logprobs":{"refusal":[2],"content":[1]}})", R"({"xai":{"logprobs":[1,2]}})"},
      {"{" + hi + R"(,"logprobs":{"content":null}})", R"({"xai":{"logprobs":null}})"},
      {"{" + no + "}", R"({"xai":{"refusal":true}})"},
      // The array form keeps its two members.
      {R"([{"role":"assistant","content":"hi"},"stop"])", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.choice);
    const std::string body = R"({"choices":[)" + c.choice + "]}";
    auto out = map_reply(body.c_str());
    ASSERT_TRUE(out.ok()) << out.error().message();
    if (c.metadata == nullptr) {
      EXPECT_FALSE(out->provider_metadata);
    } else {
      ASSERT_TRUE(out->provider_metadata);
      EXPECT_EQ(test::text(*out->provider_metadata), c.metadata);
    }
  }
}

TEST(MapXaiChatResponse, Failures) {
  struct Case {
    const char* name;
    const char* body;
    core::ErrorKind kind;
    const char* message;
  };
  // The error member must be a string: an object fails as InvalidResponseData. A string error wins
  // even with no choices, so it is checked before the no-choices rule, and it fails as ApiCall.
  const Case kCases[] = {
      {"not JSON", "{oops", core::ErrorKind::JsonParse, "key must be a string at line 1 column 2"},
      {"no choices", R"({"id":"x"})", core::ErrorKind::InvalidResponseData,
       "no choices in response"},
      {"empty choices", R"({"choices":[]})", core::ErrorKind::InvalidResponseData,
       "no choices in response"},
      {"error object", R"({"error":{"message":"m"}})", core::ErrorKind::InvalidResponseData,
       "invalid type: map, expected a string"},
      {"error text", R"({"error":"quota","code":"rate"})", core::ErrorKind::ApiCall, "quota"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = map_reply(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // With a 202 status and no request body, the error text still fails the call, and the
  // ApiCallInfo keeps the status, the code member, the message and the whole body.
  auto r = map_xai_chat_response(R"({"error":"quota","code":"rate"})", 202, {}, nullptr, {});
  core::ApiCallInfo expected;
  expected.status_code = 202;
  expected.provider_code = "rate";
  expected.message = "quota";
  expected.response_body = R"({"error":"quota","code":"rate"})";
  EXPECT_EQ(*r.error().api(), expected);
}

}  // namespace
}  // namespace welko::providers::xai
