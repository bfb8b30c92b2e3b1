/*
 * Tests the wire readers: read_chat_completion_response turns a whole reply text into typed
 * structs, and read_stream_chunk does the same for an already parsed stream chunk. Failure tables
 * pin the exact error kind and message. Malformed JSON text is a JsonParse error, and well-formed
 * JSON of the wrong shape is InvalidResponseData. A defaults test shows which absent or null
 * fields become empty values, and how write_mistral_usage renders them back.
 */
#include "providers/mistral/mistral_wire.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::mistral {
namespace {

#define CHOICE R"({"message":{"role":"assistant"}})"

TEST(MistralWire, ResponseReaderFailures) {
  struct Case {
    const char* name;
    std::string text;
    core::ErrorKind kind;
    const char* message;
  };
  using K = core::ErrorKind;
  // A reply needs usage as an object and choices, each message needs role, and each tool call
  // needs function. Keys may not repeat. Token counts must be whole numbers from 0 to 4294967295,
  // and created must be a non-negative integer. Whole-reply messages end with a line and column.
  const Case kCases[] = {
      {"no usage", R"({"choices":[]})", K::InvalidResponseData,
       "missing field `usage` at line 1 column 14"},
      {"usage null", R"({"choices":[],"usage":null})", K::InvalidResponseData,
       "invalid type: null, expected struct UsageResponse at line 1 column 26"},
      {"no choices", R"({"usage":{}})", K::InvalidResponseData,
       "missing field `choices` at line 1 column 12"},
      {"message without role", R"({"choices":[{"message":{}}],"usage":{}})", K::InvalidResponseData,
       "missing field `role` at line 1 column 25"},
      {"tool call without function",
       R"({"choices":[{"message":{"role":"a","tool_calls":[{"id":"i"}]}}],"usage":{}})",
       K::InvalidResponseData, "missing field `function` at line 1 column 59"},
      {"repeated key", R"({"choices":[],"usage":{"prompt_tokens":1,"prompt_tokens":2}})",
       K::InvalidResponseData, "duplicate field `prompt_tokens` at line 1 column 56"},
      {"count above u32", R"({"choices":[],"usage":{"prompt_tokens":4294967296}})",
       K::InvalidResponseData,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {"negative count", R"({"choices":[],"usage":{"completion_tokens":-1}})",
       K::InvalidResponseData, "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {"fractional count", R"({"choices":[],"usage":{"total_tokens":1.5}})", K::InvalidResponseData,
       "invalid type: floating point `1.5`, expected u32 at line 1 column 41"},
      {"negative created", R"({"created":-1,"choices":[],"usage":{}})", K::InvalidResponseData,
       "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {"not JSON", "<html>", K::JsonParse, "expected value at line 1 column 1"},
      {"trailing text", R"({"choices":[],"usage":{}} x)", K::JsonParse,
       "trailing characters at line 1 column 27"},
      // An unread member's levels count: the message is level 4, its 124th bracket the 128th.
      {"200 levels under an unknown member",
       R"({"choices":[{"message":{"role":"a","x":)" + std::string(200, '[') +
           std::string(200, ']') + R"(}}],"usage":{}})",
       K::JsonParse, "recursion limit exceeded at line 1 column 163"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every row must fail, with both the kind and the full message matching.
    auto r = read_chat_completion_response(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MistralWire, ResponseReaderDefaults) {
  // An index field, null content and a tool call without arguments are all accepted here.
  // prompt_tokens at the u32 maximum 4294967295 still reads.
  auto r = read_chat_completion_response(
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"i","function":{"name":"f"}}]}},)"
      R"({"message":{"role":"assistant","content":[{"type":"text","text":"x"}]}}],)"
      R"("usage":{"prompt_tokens":4294967295,"prompt_tokens_details":{},"prompt_token_details":{"cached_tokens":3}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // JSON null content is stored as absent, not as a null value.
  EXPECT_FALSE(r->choices[0].message.content);
  // Missing arguments default to an empty string in a whole reply, whereas a stream chunk requires
  // them.
  EXPECT_EQ(r->choices[0].message.tool_calls->at(0).function.arguments, "");
  EXPECT_EQ(test::text(*r->choices[1].message.content), R"([{"type":"text","text":"x"}])");
  // Every usage field is written, null when absent. An empty details object comes back with
  // cached_tokens null, while absent details stay null.
  EXPECT_EQ(
      test::text(write_mistral_usage(r->usage)),
      R"({"prompt_tokens":4294967295,"completion_tokens":null,"total_tokens":null,)"
      R"("num_cached_tokens":null,"prompt_tokens_details":{"cached_tokens":null},"prompt_token_details":{"cached_tokens":3}})");
  // A default-constructed usage writes all six fields as null.
  EXPECT_EQ(
      test::text(write_mistral_usage({})),
      R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":null,)"
      R"("num_cached_tokens":null,"prompt_tokens_details":null,"prompt_token_details":null})");
}

TEST(MistralWire, ChunkReader) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;  // null: reads
  };
  // In a chunk, choices and delta may be absent but not null, and index is accepted whatever its
  // type. A tool call needs id, function and arguments. Arrays are read by position in place of
  // structs, so a one-element tool call is too short and a three-element delta too long. The
  // top-level array [1] fails because the integer sits where a string is expected.
  const Case kCases[] = {
      {"no choices", R"({"id":"x"})", nullptr},
      {"choices null", R"({"choices":null})", "invalid type: null, expected a sequence"},
      {"no delta", R"({"choices":[{"index":0,"finish_reason":"stop"}]})", nullptr},
      {"an index of any type", R"({"choices":[{"index":"1"},{"index":{"a":1}},{"index":-1.5}]})",
       nullptr},
      {"delta null", R"({"choices":[{"delta":null}]})",
       "invalid type: null, expected struct Delta"},
      {"tool call without arguments",
       R"({"choices":[{"delta":{"tool_calls":[{"id":"i","function":{"name":"f"}}]}}]})",
       "missing field `arguments`"},
      {"tool call without id",
       R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":""}}]}}]})",
       "missing field `id`"},
      {"tool call as a short array", R"({"choices":[{"delta":{"tool_calls":[["i"]]}}]})",
       "invalid length 1, expected struct DeltaToolCall with 2 elements"},
      {"delta as a long array", R"({"choices":[{"delta":[null,null,null]}]})",
       "invalid length 3, expected fewer elements in array"},
      {"not an object", "[1]", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The text is parsed by test::json first, so only shape errors are possible and each one is
    // InvalidResponseData without a position.
    auto r = read_stream_chunk(test::json(c.json));
    if (!c.message) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidResponseData);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace welko::providers::mistral
