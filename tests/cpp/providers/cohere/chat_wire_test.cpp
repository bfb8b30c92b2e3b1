#include "providers/cohere/chat_wire.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::cohere {
namespace {

constexpr const char* kUsage = R"("usage":{"tokens":{"input_tokens":1,"output_tokens":2}})";

std::string response(std::string_view message, std::string_view rest = "") {
  std::string s = R"({"message":)";
  s += message;
  s += R"(,"finish_reason":"COMPLETE",)";
  s += kUsage;
  s += rest;
  s += "}";
  return s;
}

struct ErrorCase {
  const char* name;
  std::string text;
  core::ErrorKind kind;
  const char* message;
};

TEST(ReadCohereChatResponse, Failures) {
  using K = core::ErrorKind;
  const ErrorCase kCases[] = {
      {"usage missing", R"({"message":{"role":"assistant"},"finish_reason":"COMPLETE"})",
       K::InvalidResponseData, "missing field `usage` at line 1 column 59"},
      {"tokens missing",
       R"({"message":{"role":"a"},"finish_reason":"x","usage":{"billed_units":null}})",
       K::InvalidResponseData, "missing field `tokens` at line 1 column 73"},
      {"finish_reason null",
       R"({"message":{"role":"a"},"finish_reason":null,)" + std::string(kUsage) + "}",
       K::InvalidResponseData, "invalid type: null, expected a string at line 1 column 44"},
      {"duplicate key fails at the key", R"({"generation_id":"a","generation_id":1})",
       K::InvalidResponseData, "duplicate field `generation_id` at line 1 column 36"},
      {"unknown content type", response(R"({"role":"a","content":[{"type":"image","text":"x"}]})"),
       K::InvalidResponseData,
       "unknown variant `image`, expected `text` or `thinking` at line 1 column 49"},
      {"content item without type", response(R"({"role":"a","content":[{"text":"x"}]})"),
       K::InvalidResponseData, "missing field `type` at line 1 column 46"},
      {"content item a string", response(R"({"role":"a","content":["x"]})"), K::InvalidResponseData,
       "invalid type: string \"x\", expected internally tagged enum ContentItem at line 1 column "
       "37"},
      {"arguments an object",
       response(R"({"role":"a","tool_calls":[{"id":"c","function":{"name":"n","arguments":{}}}]})"),
       K::InvalidResponseData, "invalid type: map, expected a string at line 1 column 82"},
      {"count too large",
       R"({"message":{"role":"a"},"finish_reason":"x","usage":{"tokens":{"input_tokens":4294967296,"output_tokens":0}}})",
       K::InvalidResponseData,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 88"},
      {"negative count",
       R"({"message":{"role":"a"},"finish_reason":"x","usage":{"tokens":{"input_tokens":-1,"output_tokens":0}}})",
       K::InvalidResponseData, "invalid value: integer `-1`, expected u32 at line 1 column 80"},
      {"fractional count",
       R"({"message":{"role":"a"},"finish_reason":"x","usage":{"tokens":{"input_tokens":1.5,"output_tokens":0}}})",
       K::InvalidResponseData,
       "invalid type: floating point `1.5`, expected u32 at line 1 column 81"},
      {"short array form",
       R"({"message":["assistant"],"finish_reason":"x","usage":{"tokens":[1]}})",
       K::InvalidResponseData,
       "invalid length 1, expected struct TokenPair with 2 elements at line 1 column 66"},
      {"message not an object", response("3"), K::InvalidResponseData,
       "invalid type: integer `3`, expected struct MessageResponse at line 1 column 12"},
      {"second value", response(R"({"role":"a"})") + " {}", K::JsonParse,
       "trailing characters at line 1 column 109"},
      {"not JSON", "<html>", K::JsonParse, "expected value at line 1 column 1"},
      // An unread member's levels count: the message is level 2, its 126th bracket the 128th.
      {"200 levels under an unknown member",
       response(R"({"role":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}"),
       K::JsonParse, "recursion limit exceeded at line 1 column 153"},
  };
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = read_cohere_chat_response(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ReadCohereChatResponse, Accepts) {
  // The tag after its member, "id" without "generation_id", tokens alone, trailing white space.
  auto got = read_cohere_chat_response(
      R"({"id":"x","message":{"role":"assistant","content":[{"text":"hi","type":"text"},)"
      R"({"type":"thinking","thinking":"t","extra":1}],"citations":[1,{"a":null}]},)"
      R"("finish_reason":"COMPLETE","usage":{"tokens":{"input_tokens":4294967295,"output_tokens":0}}} )"
      "\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->generation_id);
  EXPECT_EQ(got->id, "x");
  ASSERT_TRUE(got->message.content);
  ASSERT_EQ(got->message.content->size(), 2u);
  EXPECT_EQ(std::get<ContentText>((*got->message.content)[0]).text, "hi");
  EXPECT_EQ(std::get<ContentThinking>((*got->message.content)[1]).thinking, "t");
  const auto& citations = *got->message.citations;
  EXPECT_EQ(test::text(boost::json::array(citations.begin(), citations.end())),
            R"([1,{"a":null}])");
  EXPECT_FALSE(got->usage.billed_units);
  EXPECT_EQ(got->usage.tokens.input_tokens, 4294967295u);

  // Null content is absent; an empty array an empty list.
  auto null_content = read_cohere_chat_response(response(R"({"role":"a","content":null})"));
  ASSERT_TRUE(null_content.ok());
  EXPECT_FALSE(null_content->message.content);
  auto empty_content = read_cohere_chat_response(response(R"({"role":"a","content":[]})"));
  ASSERT_TRUE(empty_content.ok());
  EXPECT_TRUE(empty_content->message.content && empty_content->message.content->empty());

  // The array forms, optional members left off the end.
  auto arrays = read_cohere_chat_response(
      R"([null,["assistant",[["text","x"]]],"MAX_TOKENS",[[1,2],[3,4]]])");
  ASSERT_TRUE(arrays.ok()) << arrays.error().message();
  EXPECT_EQ(std::get<ContentText>((*arrays->message.content)[0]).text, "x");
  EXPECT_EQ(arrays->usage.tokens.output_tokens, 4u);
  EXPECT_EQ(arrays->usage.billed_units->input_tokens, 1u);
}

TEST(ReadCohereStreamEvent, ShapesAndFailures) {
  auto only_type = read_cohere_stream_event(R"({"type":"message-end"})");
  ASSERT_TRUE(only_type.ok());
  EXPECT_EQ(only_type->type, "message-end");
  EXPECT_FALSE(only_type->index || only_type->id || only_type->delta);

  // Content is raw: a string, a number and an object all read.
  for (const char* content : {R"("x")", "5", R"({"type":"text"})"}) {
    SCOPED_TRACE(content);
    auto e = read_cohere_stream_event(
        std::string(R"({"type":"content-delta","index":2,"delta":{"message":{"content":)") +
        content + R"(,"citations":[{}]}}})");
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(test::text(*e->delta->message->content), content);
    EXPECT_EQ(e->index, 2u);
  }

  using K = core::ErrorKind;
  struct Fail {
    const char* text;
    K kind;
    const char* message;
  };
  static const Fail kFails[] = {
      {R"({"index":0})", K::InvalidResponseData, "missing field `type` at line 1 column 11"},
      {R"({"type":"message-end","delta":{"usage":{}}})", K::InvalidResponseData,
       "missing field `tokens` at line 1 column 41"},
      {R"({"type":"x","index":-1})", K::InvalidResponseData,
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"type":"x","delta":5})", K::InvalidResponseData,
       "invalid type: integer `5`, expected struct StreamDelta at line 1 column 21"},
      {"[DONE]", K::JsonParse, "expected value at line 1 column 2"},
      {R"({"type":"x"} x)", K::JsonParse, "trailing characters at line 1 column 14"},
  };
  for (const Fail& f : kFails) {
    SCOPED_TRACE(f.text);
    auto e = read_cohere_stream_event(f.text);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), f.kind);
    EXPECT_EQ(e.error().message(), f.message);
  }
}

TEST(TokenPairToValue, MembersInOrder) {
  EXPECT_EQ(test::text(token_pair_to_value({4294967295u, 0})),
            R"({"input_tokens":4294967295,"output_tokens":0})");
}

}  // namespace
}  // namespace welko::providers::cohere
