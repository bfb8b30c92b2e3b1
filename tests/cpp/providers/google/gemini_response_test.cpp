/*
 * Covers converting one parsed candidate into unified content, mapping finish reasons and token
 * usage, and building the per-provider metadata object. Inputs and expectations are JSON text:
 * candidates are parsed through the JSON reader and results are written back to text, so each case
 * compares plain strings.
 */
#include "providers/google/gemini_response.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/json/json_reader.hpp"
#include "support/json_text.hpp"

namespace welko::providers::google {
namespace {

// A parse failure is reported as a test failure carrying the reader's message, and an empty
// Candidate is returned so the remaining cases still run.
Candidate candidate(std::string_view text) {
  auto c = core::json::from_text<Candidate>(text);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? std::move(*c) : Candidate{};
}

// Each item gets its own writer on the shared string, and the brackets and commas are added by
// hand. The result is a JSON array in the same form as the expected texts.
std::string content_text(const std::vector<core::LanguageModelContent>& items) {
  std::string out = "[";
  core::json::JsonWriter w(out);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    core::json::JsonWriter item(out);
    core::write_language_model_content(item, items[i]);
  }
  out += "]";
  return out;
}

struct Case {
  const char* name;
  const char* candidate;
  const char* content;
  bool has_function_call = false;
};

// Builds a candidate whose content holds the given parts by literal concatenation, so its argument
// must be a string literal.
#define PARTS(p) R"({"content":{"parts":[)" p "]}}"

// Code execution: an executableCode part becomes a ToolCall with a "call-N" id (call-0 as the
// first part, call-1 after one text). A later empty code keeps the pending id. The next
// codeExecutionResult pairs with that id and clears it, and any result with nothing pending is
// dropped. A missing outcome is written as null and a missing output as an empty text.
TEST(ConvertGeminiCandidateContent, Table) {
  // Only a boolean true thought makes Reasoning, and its signature goes into google metadata. An
  // executableCode key wins over text even when null. A function call keeps its own signature as
  // thought_signature, and an empty signed text right after it adds google metadata; an empty text
  // before it, or an unsigned one, adds nothing. Inline data needs a mimeType and string data.
  // Server tools are named "server:" plus their type, and an unpaired response gets an empty id.
  static const Case kCases[] = {
      {"no content", "{}", "[]"},
      {"text, thought and signatures",
       PARTS(
           R"({"text":"plan","thought":true,"thoughtSignature":"s1"},{"text":"a"},{"text":"b","thought":"true"},{"text":"c","thought":false})"),
       R"([{"Reasoning":{"text":"plan","provider_metadata":{"google":{"thoughtSignature":"s1"}}}},{"Text":{"text":"a"}},{"Text":{"text":"b"}},{"Text":{"text":"c"}}])"},
      {"code execution pair after a text",
       PARTS(
           R"({"text":"x"},{"executableCode":{"language":"PYTHON","code":"print 1"}},{"codeExecutionResult":{"outcome":"OUTCOME_OK","output":"1\n"}},{"codeExecutionResult":{"outcome":"again"}})"),
       R"([{"Text":{"text":"x"}},{"ToolCall":{"tool_call_id":"call-1","tool_name":"code_execution","input":{"language":"PYTHON","code":"print 1"}}},)"
       R"({"ToolResult":{"tool_call_id":"call-1","tool_name":"code_execution","result":{"outcome":"OUTCOME_OK","output":"1\n"}}}])"},
      {"result without output or outcome; empty code keeps the pending id",
       PARTS(
           R"({"executableCode":{"code":"a"}},{"executableCode":{"code":""}},{"codeExecutionResult":{}})"),
       R"([{"ToolCall":{"tool_call_id":"call-0","tool_name":"code_execution","input":{"code":"a"}}},)"
       R"({"ToolResult":{"tool_call_id":"call-0","tool_name":"code_execution","result":{"outcome":null,"output":""}}}])"},
      {"result with nothing pending", PARTS(R"({"codeExecutionResult":{"output":"x"}})"), "[]"},
      {"executableCode wins over text", PARTS(R"({"executableCode":null,"text":"hidden"})"), "[]"},
      {"function call with signature, then empty text signs it",
       PARTS(
           R"({"functionCall":{"name":"f","args":{"a":1}},"thoughtSignature":"s"},{"text":"","thoughtSignature":"t"})"),
       R"([{"ToolCall":{"tool_call_id":"","tool_name":"f","input":{"a":1},"thought_signature":"s","provider_metadata":{"google":{"thoughtSignature":"t"}}}}])",
       true},
      {"function call without args or name; empty text first or unsigned adds nothing",
       PARTS(R"({"text":"","thoughtSignature":"t"},{"functionCall":{"id":"c1"}},{"text":""})"),
       R"([{"ToolCall":{"tool_call_id":"c1","tool_name":"","input":{}}}])", true},
      {"inline data",
       PARTS(
           R"({"inlineData":{"mimeType":"image/png","data":"aGk="},"thoughtSignature":""},{"inlineData":{"data":"x"}},{"inlineData":{"mimeType":"a","data":1}})"),
       R"([{"File":{"data":{"Data":{"data":{"Base64":"aGk="}}},"media_type":"image/png","provider_metadata":{"google":{"thoughtSignature":""}}}}])"},
      {"server tool pair",
       PARTS(
           R"({"toolCall":{"toolType":"googleSearch","id":"I","args":{"q":"x"}}},{"toolResponse":{"toolType":"googleSearch","response":{"r":1}}},{"toolResponse":{}})"),
       R"([{"ToolCall":{"tool_call_id":"I","tool_name":"server:googleSearch","input":{"q":"x"},"provider_metadata":{"google":{"serverToolCallId":"I","serverToolType":"googleSearch"}}}},)"
       R"({"ToolResult":{"tool_call_id":"I","tool_name":"server:googleSearch","result":{"r":1},"provider_metadata":{"google":{"serverToolCallId":"I","serverToolType":"googleSearch"}}}},)"
       R"({"ToolResult":{"tool_call_id":"","tool_name":"server:","result":{},"provider_metadata":{"google":{"serverToolCallId":"","serverToolType":""}}}}])"},
      {"grounding sources follow the parts",
       R"({"content":{"parts":[{"text":"a"}]},"groundingMetadata":{"groundingChunks":[)"
       R"({"web":{"uri":"https://a","title":"A"}},{"retrievedContext":{"uri":"gs://b"}},{"maps":{"title":"m"}},)"
       R"({"image":{"sourceUri":"https://i"}},{"retrievedContext":{"uri":"http://","title":"T"}},)"
       R"({"retrievedContext":{"uri":"ftp://x"}},{"retrievedContext":{"fileSearchStore":"s","title":"F"}},{"retrievedContext":{}},{"maps":{"uri":"https://m"}},{"other":{}}]}})",
       R"([{"Text":{"text":"a"}},{"Source":{"id":"0","source_type":"url","url":"https://a","title":"A"}},)"
       R"({"Source":{"id":"1","source_type":"document","url":null,"title":"Unknown Document"}},)"
       R"({"Source":{"id":"2","source_type":"url","url":"https://i","title":null}},)"
       R"({"Source":{"id":"3","source_type":"url","url":"http://","title":"T"}},)"
       R"({"Source":{"id":"4","source_type":"document","url":null,"title":"Unknown Document"}},)"
       R"({"Source":{"id":"5","source_type":"document","url":null,"title":"F"}},)"
       R"({"Source":{"id":"6","source_type":"url","url":"https://m","title":null}}])"},
  };
  // Grounding chunks follow the parts as Sources numbered only among those emitted. An http or
  // https retrievedContext uri gives a url source. Another scheme, or a file search store, gives a
  // document, titled "Unknown Document" when it has no title. Maps without a uri, an empty
  // retrievedContext and unknown kinds are skipped.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both the content and has_function_call are checked, so a case containing a call must set the
    // flag.
    CandidateConversion r = convert_gemini_candidate_content(candidate(c.candidate));
    EXPECT_EQ(content_text(r.content), c.content);
    EXPECT_EQ(r.has_function_call, c.has_function_call);
  }
}

// The Vertex conversion keeps only texts, function calls and files. Thought text becomes plain
// Text, and empty text and executableCode are dropped. No thoughtSignature reaches provider
// metadata, though the call's own signature stays as thought_signature.
TEST(ConvertVertexCandidateContent, TextsCallsAndFilesOnly) {
  CandidateConversion r = convert_vertex_candidate_content(candidate(PARTS(
      R"({"text":"plan","thought":true,"thoughtSignature":"s"},{"text":""},{"functionCall":{"name":"f"},"thoughtSignature":"S"},{"executableCode":{"code":"x"}},{"inlineData":{"mimeType":"a","data":"b"},"thoughtSignature":"T"},{"inlineData":{"data":"x"}})")));
  EXPECT_EQ(
      content_text(r.content),
      R"([{"Text":{"text":"plan"}},{"ToolCall":{"tool_call_id":"","tool_name":"f","input":{},"thought_signature":"S"}},{"File":{"data":{"Data":{"data":{"Base64":"b"}}},"media_type":"a"}}])");
  EXPECT_TRUE(r.has_function_call);
}

// STOP turns into ToolCalls only when a function call was seen, and MAX_TOKENS stays Length either
// way. Matching is case-sensitive, so "stop" is Other. The raw field echoes the input in every
// case, even when empty.
TEST(MapGeminiFinishReason, Table) {
  struct Case {
    const char* raw;
    bool call;
    core::UnifiedFinishReason unified;
  };
  using U = core::UnifiedFinishReason;
  static const Case kCases[] = {
      {"STOP", false, U::Stop},
      {"STOP", true, U::ToolCalls},
      {"MAX_TOKENS", true, U::Length},
      {"SAFETY", false, U::ContentFilter},
      {"RECITATION", false, U::ContentFilter},
      {"SPII", false, U::ContentFilter},
      {"BLOCKLIST", false, U::ContentFilter},
      {"PROHIBITED_CONTENT", false, U::ContentFilter},
      {"IMAGE_SAFETY", false, U::ContentFilter},
      {"MALFORMED_FUNCTION_CALL", false, U::Error},
      {"stop", false, U::Other},
      {"", false, U::Other},
      {"FINISH_REASON_UNSPECIFIED", false, U::Other},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    core::FinishReason r = map_gemini_finish_reason(c.raw, c.call);
    EXPECT_EQ(r.unified, c.unified);
    EXPECT_EQ(r.raw, std::optional<std::string>(c.raw));
  }
}

// Input total is promptTokenCount and cache_read is cachedContentTokenCount, with no_cache their
// difference (100 - 40 = 60). Output is candidates plus thoughts (10 + 5 = 15). totalTokenCount
// (999) is not used.
TEST(ConvertGeminiUsage, CountsAndSaturation) {
  struct Case {
    const char* usage;
    std::uint32_t total, no_cache, cache_read;  // input counts
    std::uint32_t output;
  };
  // The last case adds 2 to 4294967295 candidate tokens and expects kMax, so the output sum
  // saturates instead of wrapping.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  static const Case kCases[] = {
      {R"({"promptTokenCount":100,"cachedContentTokenCount":40,"candidatesTokenCount":10,"thoughtsTokenCount":5,"totalTokenCount":999})",
       100, 60, 40, 15},
      {"{}", 0, 0, 0, 0},
      // More cached than prompt tokens: no_cache stops at 0 instead of wrapping.
      {R"({"promptTokenCount":3,"cachedContentTokenCount":5})", 3, 0, 5, 0},
      {R"({"candidatesTokenCount":4294967295,"thoughtsTokenCount":2})", 0, 0, 0, kMax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.usage);
    auto usage = core::json::from_text<GoogleUsageMetadata>(c.usage);
    ASSERT_TRUE(usage.ok());
    core::Usage u = convert_gemini_usage(*usage);
    core::TokenUsage input, output;
    input.total = c.total;
    input.no_cache = c.no_cache;
    input.cache_read = c.cache_read;
    output.total = c.output;
    EXPECT_EQ(u.input_tokens, input);
    EXPECT_EQ(u.output_tokens, output);
    ASSERT_TRUE(u.raw);
    // The raw usage must serialize exactly like the parsed metadata's own value form, nulls
    // included.
    EXPECT_EQ(test::text(*u.raw), test::text(gemini_usage_metadata_to_value(*usage)));
  }
}

// The object sits under the provider key passed in. With none of the six fields present in the
// response or candidate, each one is written as null.
TEST(GeminiResponseMetadata, SixKeys) {
  auto response = deserialize_generate_content_response(R"({"candidates":[{}]})");
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(
      test::text(gemini_response_metadata("googleVertex", *response, response->candidates[0])),
      R"({"googleVertex":{"promptFeedback":null,"groundingMetadata":null,)"
      R"("urlContextMetadata":null,"safetyRatings":null,"usageMetadata":null,"finishMessage":null}})");
}

}  // namespace
}  // namespace welko::providers::google
