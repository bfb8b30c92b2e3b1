/*
 * Exercises the response-side Cohere mapping: finish reasons, usage conversion, parsing of
 * tool-call arguments, and mapping of a whole chat reply. Results are serialized to JSON text and
 * compared with expected strings. The reply tests check content order, citation sources, id
 * choice, and how parse and shape failures become core error kinds.
 */
#include "providers/cohere/chat_response.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::cohere {
namespace {

// Writes each content item into one JSON array, using a fresh JsonWriter per item that appends to
// the same string after the comma.
std::string content_text(const core::DoGenerateResult& r) {
  std::string out = "[";
  for (std::size_t i = 0; i < r.content.size(); ++i) {
    if (i) out += ",";
    core::json::JsonWriter w(out);
    core::write_language_model_content(w, r.content[i]);
  }
  return out + "]";
}

std::string usage_text(const core::Usage& u) {
  std::string out;
  core::json::JsonWriter w(out);
  core::write_usage(w, u);
  return out;
}

TEST(MapCohereFinishReason, Table) {
  using U = core::UnifiedFinishReason;
  // Only exact upper-case names map. Lowercase "complete", "" and unknown names give Other, and
  // raw always keeps the input string.
  static const std::pair<const char*, U> kCases[] = {
      {"COMPLETE", U::Stop},
      {"STOP_SEQUENCE", U::Stop},
      {"MAX_TOKENS", U::Length},
      {"TOOL_CALL", U::ToolCalls},
      {"ERROR", U::Error},
      {"complete", U::Other},
      {"", U::Other},
      {"ERROR_TOXIC", U::Other},
  };
  for (const auto& [raw, unified] : kCases) {
    SCOPED_TRACE(raw);
    core::FinishReason got = map_cohere_finish_reason(raw);
    EXPECT_EQ(got.unified, unified);
    EXPECT_EQ(got.raw, std::string(raw));
  }
}

TEST(ConvertCohereUsage, CountsCopiedRawIsThePair) {
  // The pair is {input, output}: input 10 fills both total and no_cache, output 5 fills total, and
  // raw echoes both counts.
  EXPECT_EQ(usage_text(convert_cohere_usage({10, 5})),
            R"({"input_tokens":{"total":10,"no_cache":10},"output_tokens":{"total":5},)"
            R"("raw":{"input_tokens":10,"output_tokens":5}})");
}

TEST(CohereToolInput, Table) {
  // Only the exact text "null" becomes {}, while " null " parses to null. Invalid JSON and the
  // empty string become JSON strings of the raw text.
  static const std::pair<const char*, const char*> kCases[] = {
      {"null", "{}"},     {R"({"a":null})", R"({"a":null})"},
      {" null ", "null"}, {"[1,2]", "[1,2]"},
      {"7", "7"},         {"{bad", R"("{bad")"},
      {"", R"("")"},
  };
  for (const auto& [args, input] : kCases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(test::text(cohere_tool_input(args)), input);
  }
}

TEST(MapCohereChatResponse, ContentOrderCitationsAndToolCalls) {
  // Members out of the usual order: tool calls and citations before content.
  const std::string body =
      R"({"generation_id":"gen-1","finish_reason":"TOOL_CALL","message":{)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"w","arguments":"null"}},)"
      R"({"id":"c2","function":{"name":"w","arguments":"{\"city\":null}"}},)"
      R"({"id":"c3","function":{"name":"w","arguments":"not json"}}],)"
      R"("citations":[)"
      R"({"start":0,"end":5,"text":"Paris","type":"TEXT_CONTENT","sources":[{"type":"document","id":"d0","document":{"title":"Guide"}}]},)"
      R"({"start":null,"type":"","sources":[{"document":{}}]},)"
      R"("not an object",)"
      R"({"sources":[]}],)"
      R"("role":"assistant","tool_plan":"plan",)"
      R"("content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":""},{"type":"text","text":"Paris."},{"type":"thinking","thinking":""}]},)"
      R"("usage":{"billed_units":{"input_tokens":99,"output_tokens":98},"tokens":{"input_tokens":10,"output_tokens":5}}})";
  // The warnings, request body and response headers passed in are carried through unchanged onto
  // the result.
  auto got = map_cohere_chat_response(body, {core::Warning::unsupported("x")},
                                      test::json(R"({"model":"m"})"), {{"x-k", "v"}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Regardless of member order in the reply, content comes first, then citations, then tool calls.
  // Empty text and thinking are dropped, and tool_plan is not emitted. Each citation becomes a
  // Source numbered by position, titled from its first document or "Document". Its metadata copies
  // the citation members with type renamed citationType. An empty type is omitted, and a
  // non-object citation gives an empty object.
  EXPECT_EQ(
      content_text(*got),
      R"([{"Reasoning":{"text":"hmm","provider_metadata":null}},{"Text":{"text":"Paris."}},)"
      R"({"Source":{"id":"citation-0","source_type":"document","url":null,"title":"Guide","provider_metadata":{"cohere":{"start":0,"end":5,"text":"Paris","sources":[{"type":"document","id":"d0","document":{"title":"Guide"}}],"citationType":"TEXT_CONTENT"}}}},)"
      R"({"Source":{"id":"citation-1","source_type":"document","url":null,"title":"Document","provider_metadata":{"cohere":{"start":null,"sources":[{"document":{}}]}}}},)"
      R"({"Source":{"id":"citation-2","source_type":"document","url":null,"title":"Document","provider_metadata":{"cohere":{}}}},)"
      R"({"Source":{"id":"citation-3","source_type":"document","url":null,"title":"Document","provider_metadata":{"cohere":{"sources":[]}}}},)"
      R"({"ToolCall":{"tool_call_id":"c1","tool_name":"w","input":{}}},)"
      R"({"ToolCall":{"tool_call_id":"c2","tool_name":"w","input":{"city":null}}},)"
      R"({"ToolCall":{"tool_call_id":"c3","tool_name":"w","input":"not json"}}])");
  EXPECT_EQ(got->finish_reason.unified, core::UnifiedFinishReason::ToolCalls);
  // billed_units is read, never counted.
  EXPECT_EQ(usage_text(got->usage),
            R"({"input_tokens":{"total":10,"no_cache":10},"output_tokens":{"total":5},)"
            R"("raw":{"input_tokens":10,"output_tokens":5}})");
  EXPECT_EQ(got->response.id, "gen-1");
  // The reply carries no timestamp or model id, and no provider metadata is produced.
  EXPECT_FALSE(got->response.timestamp || got->response.model_id || got->provider_metadata);
  EXPECT_EQ(got->warnings.size(), 1u);
  EXPECT_EQ(test::text(*got->request_body), R"({"model":"m"})");
  EXPECT_EQ(got->response_headers->at("x-k"), "v");
}

TEST(MapCohereChatResponse, EmptyAnswerSucceedsWithoutId) {
  // Without id or generation_id the mapping still succeeds with no response id, and lowercase
  // "complete" maps to Other.
  auto got = map_cohere_chat_response(
      R"({"message":{"role":"assistant"},"finish_reason":"complete","usage":{"tokens":{"input_tokens":0,"output_tokens":0}}})",
      {}, nullptr, {});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->content.empty());
  EXPECT_FALSE(got->response.id);
  EXPECT_EQ(got->finish_reason.unified, core::UnifiedFinishReason::Other);
  EXPECT_EQ(got->finish_reason.raw, "complete");
}

// A v2 reply names its id "id" (never "generation_id"); the older name counts only without it.
TEST(MapCohereChatResponse, ResponseIdFromIdThenGenerationId) {
  // "id" wins over "generation_id" whatever their order, and a null id falls back to
  // generation_id.
  const std::pair<const char*, const char*> kCases[] = {
      {R"("id":"c14c80c3",)", "c14c80c3"},
      {R"("generation_id":"g","id":"i",)", "i"},
      {R"("id":null,"generation_id":"g",)", "g"},
  };
  for (const auto& [members, id] : kCases) {
    SCOPED_TRACE(members);
    auto got = map_cohere_chat_response(
        std::string("{") + members +
            R"("message":{"role":"assistant"},"finish_reason":"COMPLETE","usage":{"tokens":{"input_tokens":0,"output_tokens":0}}})",
        {}, nullptr, {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->response.id, id);
  }
}

// Text that is not JSON gives JsonParse.
TEST(MapCohereChatResponse, ReaderErrorsBecomeCoreErrors) {
  auto not_json = map_cohere_chat_response("oops", {}, nullptr, {});
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().kind(), core::ErrorKind::JsonParse);
  // Valid JSON missing usage.tokens gives InvalidResponseData, and the message names the field and
  // its position.
  auto shape = map_cohere_chat_response(R"({"message":{"role":"a"},"usage":{}})", {}, nullptr, {});
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().kind(), core::ErrorKind::InvalidResponseData);
  EXPECT_EQ(shape.error().message(), "missing field `tokens` at line 1 column 34");
}

}  // namespace
}  // namespace welko::providers::cohere
