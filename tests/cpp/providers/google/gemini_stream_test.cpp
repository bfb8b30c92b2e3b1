/*
 * Exercises GeminiStreamState, which turns parsed server-sent chunks into unified stream parts.
 * Each event goes through on_event, the end of the body through on_body_end, and close appends the
 * final Finish. Parts are serialized to JSON text and compared in order. The tests cover blocks
 * opening and closing, shared id numbering, tool and code-execution pairing across events, source
 * deduplication, failures, blocked prompts and the Vertex flavor.
 */
#include "providers/google/gemini_stream.hpp"

#include <gtest/gtest.h>

#include "core/records/stream_part.hpp"
#include "support/stream_parts.hpp"

namespace welko::providers::google {
namespace {

// Feeds the events to a fresh state (then the end of the body, unless an event failed) and
// returns the parts, one JSON text per line.
std::vector<std::string> run(GeminiFlavor flavor, std::initializer_list<std::string_view> events,
                             std::optional<std::string> date = std::nullopt) {
  // The optional date becomes the ResponseMetadata timestamp, as the Vertex test shows; without it
  // the timestamp is null.
  GeminiStreamState state(flavor, std::move(date));
  std::vector<std::string> out;
  for (const auto& p : test::feed_events(state, {events.begin(), events.end()}))
    out.push_back(core::serialize_stream_part(p));
  return out;
}

// The six metadata keys as written when no chunk supplied any of them.
constexpr std::string_view kEmptyMeta =
    R"({"promptFeedback":null,"groundingMetadata":null,"urlContextMetadata":null,"safetyRatings":null,"usageMetadata":null,"finishMessage":null})";
// A chunk holding only a STOP finish reason, used to end a case without adding content.
constexpr std::string_view kStop = R"({"candidates":[{"finishReason":"STOP"}]})";

// Builds the expected Finish text for a unified reason, a metadata key ("google" or
// "googleVertex") and a metadata object.
std::string finish(std::string_view reason, std::string_view key = "google",
                   std::string_view meta = kEmptyMeta) {
  // No usage reported: every count absent.
  const std::string usage = R"({"input_tokens":{"total":null},"output_tokens":{"total":null}})";
  return R"({"Finish":{"finish_reason":)" + std::string(reason) + R"(,"usage":)" + usage +
         R"(,"provider_metadata":{")" + std::string(key) + R"(":)" + std::string(meta) + "}}}";
}

// The first chunk's responseId and modelVersion give the metadata part, and both text deltas share
// block "0", which closes before Finish. With no cached count, no_cache equals the prompt's 3
// tokens and cache_read is 0. Both the usage raw and usageMetadata list all nine fields, with
// nulls for the absent ones.
TEST(GeminiStream, TwoEventText) {
  auto parts = run(
      GeminiFlavor::Gemini,
      {R"({"responseId":"r1","modelVersion":"m1","candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"lo"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})"});
  std::vector<std::string> expected = {
      R"({"ResponseMetadata":{"id":"r1","timestamp":null,"model_id":"m1"}})",
      R"({"TextStart":{"id":"0"}})",
      R"({"TextDelta":{"id":"0","delta":"Hel"}})",
      R"({"TextDelta":{"id":"0","delta":"lo"}})",
      R"({"TextEnd":{"id":"0"}})",
      R"({"Finish":{"finish_reason":{"unified":"stop","raw":"STOP"},"usage":{"input_tokens":{"total":3,"no_cache":3,"cache_read":0},"output_tokens":{"total":2},)"
      R"("raw":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":null,"cachedContentTokenCount":null,"thoughtsTokenCount":null,"trafficType":null,"serviceTier":null,"promptTokensDetails":null,"candidatesTokensDetails":null}},)"
      R"("provider_metadata":{"google":{"promptFeedback":null,"groundingMetadata":null,"urlContextMetadata":null,"safetyRatings":null,)"
      R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":null,"cachedContentTokenCount":null,"thoughtsTokenCount":null,"trafficType":null,"serviceTier":null,"promptTokensDetails":null,"candidatesTokensDetails":null},"finishMessage":null}}}})",
  };
  EXPECT_EQ(parts, expected);
}

struct Case {
  const char* name;
  std::vector<std::string_view> events;
  std::vector<std::string> parts;  // without the Finish
  // Only the Finish's text up to its usage is compared against this, so the default expects a
  // plain STOP.
  std::string finish_reason = R"({"unified":"stop","raw":"STOP"})";
};

// Block ids and generated call ids draw on one counter. A reasoning block 0 is followed by text 1.
// A call takes 0 even with its own id "x", so the next text block is 1, and that block still takes
// "B" after call-2 without reopening. Files and empty code take no number.
TEST(GeminiStream, PartTable) {
  static const Case kCases[] = {
      {"thought then text switch blocks",
       {R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"answer"}]}}]})",
        kStop},
       {R"({"ReasoningStart":{"id":"0","provider_metadata":null}})",
        R"({"ReasoningDelta":{"id":"0","delta":"plan","provider_metadata":null}})",
        R"({"ReasoningEnd":{"id":"0","provider_metadata":null}})", R"({"TextStart":{"id":"1"}})",
        R"({"TextDelta":{"id":"1","delta":"answer"}})", R"({"TextEnd":{"id":"1"}})"}},
      {"function call gets a generated id; STOP becomes tool-calls",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})", kStop},
       {R"({"ToolInputStart":{"id":"call-0","tool_name":"f"}})",
        R"({"ToolInputDelta":{"id":"call-0","delta":"{}"}})", R"({"ToolInputEnd":{"id":"call-0"}})",
        R"({"ToolCall":{"tool_call_id":"call-0","tool_name":"f","input":{}}})"},
       R"({"unified":"tool-calls","raw":"STOP"})"},
      {"own call id still advances the counter; text block stays open across a call",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"x","name":"f","args":{"b":1,"a":"z"}},"thoughtSignature":"s"},{"text":"A"},{"functionCall":{"name":"g"}},{"text":"B"}]},"finishReason":"MAX_TOKENS"}]})"},
       {R"({"ToolInputStart":{"id":"x","tool_name":"f"}})",
        R"({"ToolInputDelta":{"id":"x","delta":"{\"b\":1,\"a\":\"z\"}"}})",
        R"({"ToolInputEnd":{"id":"x"}})",
        R"({"ToolCall":{"tool_call_id":"x","tool_name":"f","input":{"b":1,"a":"z"},"thought_signature":"s","provider_metadata":{"google":{"thoughtSignature":"s"}}}})",
        R"({"TextStart":{"id":"1"}})", R"({"TextDelta":{"id":"1","delta":"A"}})",
        R"({"ToolInputStart":{"id":"call-2","tool_name":"g"}})",
        R"({"ToolInputDelta":{"id":"call-2","delta":"{}"}})", R"({"ToolInputEnd":{"id":"call-2"}})",
        R"({"ToolCall":{"tool_call_id":"call-2","tool_name":"g","input":{}}})",
        R"({"TextDelta":{"id":"1","delta":"B"}})", R"({"TextEnd":{"id":"1"}})"},
       R"({"unified":"length","raw":"MAX_TOKENS"})"},
      {"code execution paired across events, second result dropped, empty code ignored",
       {R"({"candidates":[{"content":{"parts":[{"executableCode":{"code":""}},{"executableCode":{"code":"c"}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"codeExecutionResult":{"outcome":"OK","output":"1"}},{"codeExecutionResult":{}}]},"finishReason":"STOP"}]})"},
       {R"({"ToolCall":{"tool_call_id":"call-0","tool_name":"code_execution","input":{"code":"c"}}})",
        R"({"ToolResult":{"tool_call_id":"call-0","tool_name":"code_execution","result":{"outcome":"OK","output":"1"}}})"}},
      {"server tool pair and an unpaired response",
       {R"({"candidates":[{"content":{"parts":[{"toolCall":{"id":"I","toolType":"T"}},{"toolResponse":{"response":{"r":1},"toolType":"T"}},{"toolResponse":{}}]},"finishReason":"STOP"}]})"},
       {R"({"ToolCall":{"tool_call_id":"I","tool_name":"server:T","input":{},"provider_metadata":{"google":{"serverToolCallId":"I","serverToolType":"T"}}}})",
        R"({"ToolResult":{"tool_call_id":"I","tool_name":"server:T","result":{"r":1},"provider_metadata":{"google":{"serverToolCallId":"I","serverToolType":"T"}}}})",
        R"({"ToolResult":{"tool_call_id":"call-2","tool_name":"server:","result":{},"provider_metadata":{"google":{"serverToolCallId":"call-2","serverToolType":""}}}})"}},
      {"empty text with a signature: delta in an open block, nothing otherwise",
       {R"({"candidates":[{"content":{"parts":[{"text":"","thoughtSignature":"a"},{"text":"x"},{"text":"","thoughtSignature":"b"},{"text":"","functionCall":{"name":"f"}}]},"finishReason":"STOP"}]})"},
       {R"({"TextStart":{"id":"0"}})", R"({"TextDelta":{"id":"0","delta":"x"}})",
        R"({"TextDelta":{"id":"0","delta":"","provider_metadata":{"google":{"thoughtSignature":"b"}}}})",
        R"({"TextEnd":{"id":"0"}})"}},
      {"null function call",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":null}]},"finishReason":"STOP"}]})"},
       {R"({"ToolInputStart":{"id":"call-0","tool_name":""}})",
        R"({"ToolInputDelta":{"id":"call-0","delta":"{}"}})", R"({"ToolInputEnd":{"id":"call-0"}})",
        R"({"ToolCall":{"tool_call_id":"call-0","tool_name":"","input":{}}})"},
       R"({"unified":"tool-calls","raw":"STOP"})"},
      {"inline data closes the block; a part without mimeType gives no file",
       {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{"mimeType":"image/png","data":"aGk="}},{"text":"b"},{"inlineData":{"data":"x"}},{"text":"c"}]},"finishReason":"STOP"}]})"},
       {R"({"TextStart":{"id":"0"}})", R"({"TextDelta":{"id":"0","delta":"a"}})",
        R"({"TextEnd":{"id":"0"}})",
        R"({"File":{"data":{"Data":{"data":{"Base64":"aGk="}}},"media_type":"image/png"}})",
        R"({"TextStart":{"id":"1"}})", R"({"TextDelta":{"id":"1","delta":"b"}})",
        R"({"TextEnd":{"id":"1"}})", R"({"TextStart":{"id":"2"}})",
        R"({"TextDelta":{"id":"2","delta":"c"}})", R"({"TextEnd":{"id":"2"}})"}},
      {"a grounding URL is sent once; skipped sources keep their number",
       {R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://a"}},{"retrievedContext":{"uri":"gs://d"}}]}}]})",
        R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://a"}},{"web":{"uri":"https://b","title":"B"}}]},"finishReason":"STOP"}]})"},
       {R"({"Source":{"id":"0","source_type":"url","url":"https://a","title":null}})",
        R"({"Source":{"id":"3","source_type":"url","url":"https://b","title":"B"}})"}},
      {"only the first candidate",
       {R"({"candidates":[{"content":{"parts":[{"text":"one"}]},"finishReason":"STOP"},{"content":{"parts":[{"text":"two"}]}}]})"},
       {R"({"TextStart":{"id":"0"}})", R"({"TextDelta":{"id":"0","delta":"one"}})",
        R"({"TextEnd":{"id":"0"}})"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GeminiStreamState state(GeminiFlavor::Gemini);
    std::vector<core::StreamPart> parts;
    // Every event in these cases must be accepted. By the time on_body_end returns, open blocks
    // are closed, so got holds everything but the Finish, which close appends as the last part.
    for (std::string_view e : c.events) ASSERT_TRUE(state.on_event(e, parts));
    state.on_body_end(parts);
    std::vector<std::string> got;
    for (const auto& p : parts) got.push_back(core::serialize_stream_part(p));
    EXPECT_EQ(got, c.parts);
    state.close(parts);
    std::string fin = core::serialize_stream_part(parts.back());
    // Only the finish reason is compared here; usage and metadata are covered by the whole-text
    // tests.
    EXPECT_EQ(fin.substr(0, fin.find(",\"usage\"")),
              R"({"Finish":{"finish_reason":)" + c.finish_reason);
  }
}

TEST(GeminiStream, FailuresEndTheStream) {
  // The prefix shared by every failing Finish: unified "error", null raw, no usage counts, then
  // the google metadata.
  const std::string error_finish =
      R"({"Finish":{"finish_reason":{"unified":"error","raw":null},)"
      R"("usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},)"
      R"("provider_metadata":{"google":)";
  // Not JSON: Error, the open block closed, Finish "error"; later events are not read.
  auto bad = run(
      GeminiFlavor::Gemini,
      {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":1}})",
       "not json", kStop});
  // Parts seen before the failure keep their order (TextStart and TextDelta at 0 and 1). The first
  // chunk's usageMetadata still reaches the error Finish's metadata.
  ASSERT_EQ(bad.size(), 5u);
  EXPECT_EQ(bad[2], R"({"Error":{"error":{"JsonParse":"expected ident at line 1 column 2"}}})");
  EXPECT_EQ(bad[3], R"({"TextEnd":{"id":"0"}})");
  EXPECT_EQ(bad[4].substr(0, error_finish.size()), error_finish);
  EXPECT_NE(bad[4].find(R"("usageMetadata":{"promptTokenCount":1,)"), std::string::npos);

  // A top-level array is valid JSON but not a response, so the error comes from the deserializer
  // instead of the parser and is followed only by the Finish.
  auto shape = run(GeminiFlavor::Gemini, {"[1,2,3,4,5,6]"});
  ASSERT_EQ(shape.size(), 2u);
  EXPECT_EQ(
      shape[0],
      R"({"Error":{"error":{"InvalidResponseData":"invalid type: integer `1`, expected a string"}}})");

  // The body ends with no finish reason: the answer was cut short.
  auto cut =
      run(GeminiFlavor::Gemini, {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"});
  // TextStart and TextDelta, then Error, TextEnd and the error Finish: the error is emitted before
  // the open block is closed.
  ASSERT_EQ(cut.size(), 5u);
  EXPECT_EQ(
      cut[2],
      R"({"Error":{"error":{"InvalidResponseData":"stream ended before the response was complete"}}})");
  EXPECT_EQ(cut[3], R"({"TextEnd":{"id":"0"}})");
  EXPECT_EQ(cut[4].substr(0, error_finish.size()), error_finish);

  // A framing error reported by the SSE decoder becomes an InvalidResponseData Error that carries
  // its message as the first part.
  GeminiStreamState state(GeminiFlavor::Gemini);
  std::vector<core::StreamPart> parts;
  state.on_decoder_error("SSE frame exceeded maximum allowed size", parts);
  state.close(parts);
  EXPECT_EQ(
      core::serialize_stream_part(parts[0]),
      R"({"Error":{"error":{"InvalidResponseData":"SSE frame exceeded maximum allowed size"}}})");
}

// A prompt the service refused: one chunk with "promptFeedback" -> "blockReason" and no candidate.
// The answer is complete (no Error): Finish "content-filter" with the block reason as raw reason,
// the prompt's usage, and the feedback in the metadata. Feedback without a block reason text does
// not explain a missing finish reason: that body was cut.
TEST(GeminiStream, BlockedPromptIsACompleteAnswer) {
  struct BlockCase {
    const char* name;
    GeminiFlavor flavor;
    std::string_view event;
    std::string want;  // the first part; a Finish's text up to its usage
  };
  // With usage, the Finish carries the prompt's 8 input tokens; the Vertex chunk has no usage, so
  // its total is null. A blockReason that is not a string counts as no reason.
  const BlockCase cases[] = {
      {"gemini", GeminiFlavor::Gemini,
       R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":{"promptTokenCount":8,"totalTokenCount":8}})",
       R"({"Finish":{"finish_reason":{"unified":"content-filter","raw":"PROHIBITED_CONTENT"},"usage":{"input_tokens":{"total":8,)"},
      {"vertex", GeminiFlavor::Vertex, R"({"promptFeedback":{"blockReason":"SAFETY"}})",
       R"({"Finish":{"finish_reason":{"unified":"content-filter","raw":"SAFETY"},"usage":{"input_tokens":{"total":null},)"},
      {"feedback without a reason", GeminiFlavor::Gemini,
       R"({"promptFeedback":{"safetyRatings":[]}})",
       R"({"Error":{"error":{"InvalidResponseData":"stream ended before the response was complete"}}})"},
      {"reason not a text", GeminiFlavor::Vertex, R"({"promptFeedback":{"blockReason":5}})",
       R"({"Error":{"error":{"InvalidResponseData":"stream ended before the response was complete"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run feeds the single chunk and then the body end. A chunk that does not explain the missing
    // finish reason therefore yields the cut-stream Error first.
    auto parts = run(c.flavor, {c.event});
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].substr(0, c.want.size()), c.want);
    // Even when the body counts as cut, the last part's metadata carries the promptFeedback
    // object.
    EXPECT_NE(parts.back().find(R"("promptFeedback":{")"), std::string::npos);
  }
}

// Compared with Gemini: a thought becomes plain Text, the date becomes the timestamp, and no
// thoughtSignature reaches provider metadata. The server tool call lacks provider metadata, and
// its response keeps id "I" but has an empty tool name. The Finish metadata sits under
// "googleVertex", and the function call is call-1 after text block 0.
TEST(VertexStream, Differences) {
  auto parts = run(
      GeminiFlavor::Vertex,
      {R"({"responseId":"r1","modelVersion":"m1","candidates":[{"content":{"parts":[{"text":"plan","thought":true,"thoughtSignature":"s"},{"inlineData":{"mimeType":"a","data":"b"}},{"functionCall":{"name":"f"},"thoughtSignature":"S"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"toolCall":{"id":"I","toolType":"T"}},{"toolResponse":{"toolType":"T"}}]},"finishReason":"STOP"}]})"},
      "Mon, 14 Dec 2026 10:00:00 GMT");
  std::vector<std::string> expected = {
      R"({"ResponseMetadata":{"id":"r1","timestamp":"Mon, 14 Dec 2026 10:00:00 GMT","model_id":"m1"}})",
      R"({"TextStart":{"id":"0"}})",
      R"({"TextDelta":{"id":"0","delta":"plan"}})",
      R"({"TextEnd":{"id":"0"}})",
      R"({"File":{"data":{"Data":{"data":{"Base64":"b"}}},"media_type":"a"}})",
      R"({"ToolInputStart":{"id":"call-1","tool_name":"f"}})",
      R"({"ToolInputDelta":{"id":"call-1","delta":"{}"}})",
      R"({"ToolInputEnd":{"id":"call-1"}})",
      R"({"ToolCall":{"tool_call_id":"call-1","tool_name":"f","input":{},"thought_signature":"S"}})",
      R"({"ToolCall":{"tool_call_id":"I","tool_name":"server:T","input":{}}})",
      R"({"ToolResult":{"tool_call_id":"I","tool_name":"","result":{}}})",
      finish(R"({"unified":"tool-calls","raw":"STOP"})", "googleVertex"),
  };
  EXPECT_EQ(parts, expected);
}

}  // namespace
}  // namespace welko::providers::google
