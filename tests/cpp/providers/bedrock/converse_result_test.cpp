#include "providers/bedrock/converse_result.hpp"

#include <gtest/gtest.h>

#include "core/records/language_model_content.hpp"
#include "providers/bedrock/bedrock_fixtures.hpp"
#include "support/json_text.hpp"

namespace welko::providers::bedrock {
namespace {

std::string content_text(const core::DoGenerateResult& r) {
  std::string out = "[";
  for (const auto& c : r.content) {
    if (out.size() > 1) out.push_back(',');
    core::json::JsonWriter w(out);
    core::write_language_model_content(w, c);
  }
  return out + "]";
}

std::string finish_and_usage(const core::DoGenerateResult& r) {
  std::string out;
  core::json::JsonWriter w(out);
  w.begin_object();
  w.key("finish_reason");
  core::write_finish_reason(w, r.finish_reason);
  w.key("usage");
  core::write_usage(w, r.usage);
  w.end_object();
  return out;
}

TEST(MapConverseResponse, Content) {
  struct Case {
    const char* name;
    const char* body;
    const char* content;
  };
  static const Case kCases[] = {
      {"empty object", "{}", "[]"},
      {"text then tool call in one block, input as received",
       R"({"output":{"message":{"role":"assistant","content":[{"text":"a","toolUse":{"toolUseId":"t","name":"n","input":"raw"}}]}}})",
       R"([{"Text":{"text":"a"}},{"ToolCall":{"tool_call_id":"t","tool_name":"n","input":"raw"}}])"},
      {"tool use without id, name or input",
       R"({"output":{"message":{"role":"assistant","content":[{"toolUse":{}}]}}})",
       R"([{"ToolCall":{"tool_call_id":"","tool_name":"","input":null}}])"},
      {"reasoning forms",
       R"({"output":{"message":{"role":"assistant","content":[)"
       R"({"reasoningContent":{"reasoningText":{"text":"r","signature":"s"}}},)"
       R"({"reasoningContent":{"reasoningText":{"signature":5}}},)"
       R"({"reasoningContent":{"redactedReasoning":{}}},)"
       R"({"reasoningContent":{"other":1}},{"reasoningContent":null}]}}})",
       R"([{"Reasoning":{"text":"r","provider_metadata":{"amazonBedrock":{"signature":"s"},"bedrock":{"signature":"s"}}}},)"
       R"({"Reasoning":{"text":"","provider_metadata":null}},)"
       R"({"Reasoning":{"text":"","provider_metadata":{"amazonBedrock":{"redactedData":""},"bedrock":{"redactedData":""}}}}])"},
      {"redacted content, the service's form, kept as its Base64 text; a non-text gives empty",
       R"({"output":{"message":{"role":"assistant","content":[)"
       R"({"reasoningContent":{"redactedContent":"AQID"}},)"
       R"({"reasoningContent":{"redactedContent":null}},)"
       R"({"reasoningContent":{"redactedReasoning":{"data":"x"},"redactedContent":"AQID"}}]}}})",
       R"([{"Reasoning":{"text":"","provider_metadata":{"amazonBedrock":{"redactedData":"AQID"},"bedrock":{"redactedData":"AQID"}}}},)"
       R"({"Reasoning":{"text":"","provider_metadata":{"amazonBedrock":{"redactedData":""},"bedrock":{"redactedData":""}}}},)"
       R"({"Reasoning":{"text":"","provider_metadata":{"amazonBedrock":{"redactedData":"x"},"bedrock":{"redactedData":"x"}}}}])"},
      {"cited text in place; pieces without a text give nothing",
       R"({"output":{"message":{"role":"assistant","content":[{"text":"a"},)"
       R"({"citationsContent":{"content":[{"text":"b"},{},{"text":7},{"text":"c"}],"citations":[{"title":"t"}]}},)"
       R"({"citationsContent":{"citations":[]}},{"citationsContent":{"content":"x"}},{"citationsContent":null},)"
       R"({"text":"d"}]}}})",
       R"([{"Text":{"text":"a"}},{"Text":{"text":"b"}},{"Text":{"text":"c"}},{"Text":{"text":"d"}}])"},
      {"array forms, nulls as absent", R"([{"message":["assistant",[["hi"]]]},null,null,{"x":1}])",
       R"([{"Text":{"text":"hi"}}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = map_converse_response(c.body, "m", test::json("{}"), {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(content_text(*r), c.content);
  }
}

TEST(MapConverseResponse, ReasoningReplyFixture) {
  const std::string body = test::text(test::bedrock_fixture("converse_reasoning_reply.json"));
  auto r = map_converse_response(body, "m", test::json("{}"), {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(
      content_text(*r),
      R"([{"Reasoning":{"text":"The user greets me; a short greeting back will do.","provider_metadata":)"
      R"({"amazonBedrock":{"signature":"ErcBCkgIAxABGAIiQHq0b2tlbg=="},"bedrock":{"signature":"ErcBCkgIAxABGAIiQHq0b2tlbg=="}}}},)"
      R"({"Reasoning":{"text":"","provider_metadata":{"amazonBedrock":{"redactedData":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqus"},)"
      R"("bedrock":{"redactedData":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqus"}}}},)"
      R"({"Text":{"text":"Hello! How can I help?"}}])");
}

// A reply with citations on: the answer's text comes in "citationsContent" blocks between the plain
// ones (converse_citations_reply.json, in botocore's ContentBlock shape).
TEST(MapConverseResponse, CitationsReplyFixture) {
  const std::string body = test::text(test::bedrock_fixture("converse_citations_reply.json"));
  auto r = map_converse_response(body, "m", test::json("{}"), {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(content_text(*r),
            R"([{"Text":{"text":"According to the report, "}},)"
            R"({"Text":{"text":"revenue grew by 12% in 2024"}},{"Text":{"text":", driven by "}},)"
            R"({"Text":{"text":"new markets"}},{"Text":{"text":"."}}])");
}

TEST(MapConverseResponse, FinishReasonAndUsage) {
  struct Case {
    const char* body;
    const char* expected;
  };
  static const Case kCases[] = {
      {"{}",
       R"({"finish_reason":{"unified":"other","raw":null},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}}})"},
      {R"({"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5,"cacheReadInputTokens":3,"extra":[1]}})",
       R"({"finish_reason":{"unified":"stop","raw":"end_turn"},"usage":{"input_tokens":{"total":13,"no_cache":10,"cache_read":3,"cache_write":0},)"
       R"("output_tokens":{"total":5,"text":5},"raw":{"inputTokens":10,"outputTokens":5,"totalTokens":null,"cacheReadInputTokens":3,"cacheWriteInputTokens":null}}})"},
      // Input totals saturate rather than wrap.
      {R"({"stopReason":"","usage":{"inputTokens":4294967295,"cacheWriteInputTokens":2}})",
       R"({"finish_reason":{"unified":"other","raw":""},"usage":{"input_tokens":{"total":4294967295,"no_cache":4294967295,"cache_read":0,"cache_write":2},)"
       R"("output_tokens":{"total":0,"text":0},"raw":{"inputTokens":4294967295,"outputTokens":null,"totalTokens":null,"cacheReadInputTokens":null,"cacheWriteInputTokens":2}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = map_converse_response(c.body, "m", test::json("{}"), {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(finish_and_usage(*r), c.expected);
  }
}

TEST(MapConverseResponse, ReaderErrors) {
  struct Case {
    const char* body;
    core::ErrorKind kind;
    const char* message;
  };
  static const Case kCases[] = {
      {R"({"output":{"message":{"content":[]}}})", core::ErrorKind::InvalidResponseData,
       "missing field `role` at line 1 column 35"},
      {R"({"output":{"message":[]}})", core::ErrorKind::InvalidResponseData,
       "invalid length 0, expected struct BedrockMessage at line 1 column 23"},
      {R"({"stopReason":"a","stopReason":"b"})", core::ErrorKind::InvalidResponseData,
       "duplicate field `stopReason` at line 1 column 30"},
      {R"({"usage":{"inputTokens":4294967296}})", core::ErrorKind::InvalidResponseData,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"output":{"message":{"role":null}}})", core::ErrorKind::InvalidResponseData,
       "invalid type: null, expected a string at line 1 column 33"},
      {R"({"output":"x"})", core::ErrorKind::InvalidResponseData,
       "invalid type: string \"x\", expected struct BedrockOutput at line 1 column 13"},
      {"[null,null,null,null,null,null]", core::ErrorKind::JsonParse,
       "trailing characters at line 1 column 27"},
      {"not json", core::ErrorKind::JsonParse, "expected ident at line 1 column 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = map_converse_response(c.body, "m", test::json("{}"), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MapConverseResponse, ResponseInfoFromHeaders) {
  struct Case {
    transport::HeaderMap headers;
    const char* info;
  };
  const Case kCases[] = {
      {{{"x-amzn-requestid", "a"},
        {"x-amzn-request-id", "b"},
        {"date", "Mon, 14 Dec 2026 10:00:00 GMT"}},
       R"({"id":"a","timestamp":"Mon, 14 Dec 2026 10:00:00 GMT","model_id":"m"})"},
      {{{"x-amzn-request-id", "b"}}, R"({"id":"b","timestamp":null,"model_id":"m"})"},
      {{}, R"({"id":null,"timestamp":null,"model_id":"m"})"},
  };
  for (const auto& c : kCases) {
    auto r = map_converse_response("{}", "m", test::json(R"({"messages":[]})"), c.headers);
    ASSERT_TRUE(r.ok());
    std::string out;
    core::json::JsonWriter w(out);
    core::write_response_info(w, r->response);
    EXPECT_EQ(out, c.info);
    EXPECT_EQ(r->response_headers, c.headers);
    EXPECT_EQ(test::text(*r->request_body), R"({"messages":[]})");
  }
}

}  // namespace
}  // namespace welko::providers::bedrock
