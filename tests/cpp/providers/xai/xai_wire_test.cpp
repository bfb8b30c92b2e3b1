#include "providers/xai/xai_wire.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::xai {
namespace {

// Reader failures of the reply, the chunk and the usage records, each with its exact text.
TEST(XaiWire, ReaderFailures) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  };
  const Case kCases[] = {
      {"choice without message", R"({"choices":[{}]})", "missing field `message`"},
      {"message without role", R"({"choices":[{"message":{}}]})", "missing field `role`"},
      {"tool call without arguments",
       R"({"choices":[{"message":{"role":"a","tool_calls":[{"id":"i","function":{"name":"f"}}]}}]})",
       "missing field `arguments`"},
      {"choice as an empty array", R"({"choices":[[]]})",
       "invalid length 0, expected struct XaiChoice with 2 elements"},
      {"choice as a long array", R"({"choices":[[{"role":"a"},null,1]]})",
       "invalid length 3, expected fewer elements in array"},
      {"count above u32", R"({"usage":{"prompt_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"count with a fraction", R"({"usage":{"prompt_tokens":12.0}})",
       "invalid type: floating point `12.0`, expected u32"},
      {"negative created", R"({"created":-1})", "invalid value: integer `-1`, expected u64"},
      {"error that is an object", R"({"error":{"message":"x"}})",
       "invalid type: map, expected a string"},
      {"choice that is a string", R"({"choices":["x"]})",
       "invalid type: string \"x\", expected struct XaiChoice"},
      {"required role null", R"({"choices":[{"message":{"role":null}}]})",
       "invalid type: null, expected a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = read_xai_chat_response(test::json(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidResponseData);
    EXPECT_EQ(r.error().message(), c.message);
  }
  const Case kChunkCases[] = {
      {"choices null", R"({"choices":null})", "invalid type: null, expected a sequence"},
      {"delta null", R"({"choices":[{"delta":null}]})",
       "invalid type: null, expected struct XaiDelta"},
      {"tool call index negative", R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
       "invalid value: integer `-1`, expected u64"},
      {"not an object", "5", "invalid type: integer `5`, expected struct XaiStreamChunk"},
  };
  for (const Case& c : kChunkCases) {
    SCOPED_TRACE(c.name);
    auto r = read_xai_stream_chunk(test::json(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(XaiWire, OptionalAndDefaultMembers) {
  auto reply = read_xai_chat_response(test::json(
      R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":"{}"}}]}}],"extra":[1]})"));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  const XaiChoice& choice = reply->choices->at(0);
  EXPECT_FALSE(choice.message.content);
  EXPECT_FALSE(choice.finish_reason);
  EXPECT_EQ(choice.message.tool_calls->at(0).function.name, "f");

  auto array_form = read_xai_chat_response(test::json("[null, null, 5]"));
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->created, 5u);
  EXPECT_FALSE(array_form->id || array_form->choices || array_form->error);

  auto chunk = read_xai_stream_chunk(test::json(R"({"id":"c","choices":[{"index":2}]})"));
  ASSERT_TRUE(chunk.ok());
  EXPECT_FALSE(chunk->choices.at(0).delta.content);
  EXPECT_TRUE(read_xai_stream_chunk(test::json("{}"))->choices.empty());
}

TEST(XaiWire, UsageWrittenBackWithEveryMember) {
  const std::pair<const char*, const char*> kCases[] = {
      {R"({"prompt_tokens":7,"unknown":1})",
       R"({"prompt_tokens":7,"completion_tokens":null,"total_tokens":null,"prompt_tokens_details":null,"completion_tokens_details":null})"},
      {R"({"prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":2,"x":1}})",
       R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":null,)"
       R"("prompt_tokens_details":{"text_tokens":null,"audio_tokens":null,"image_tokens":null,"cached_tokens":3},)"
       R"("completion_tokens_details":{"reasoning_tokens":2,"audio_tokens":null,"accepted_prediction_tokens":null,"rejected_prediction_tokens":null}})"},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    auto usage = read_xai_usage(test::json(in));
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ(test::text(write_xai_usage(*usage)), out);
  }
}

}  // namespace
}  // namespace welko::providers::xai
