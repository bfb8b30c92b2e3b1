/*
 * Drives MistralStreamState through sequences of event payloads and compares text summaries of the
 * stream parts it emits. "[DONE]" closes the stream, and events after it are ignored. The
 * decoder-error case expects the text after its leading '!' as the error message. Cases cover text
 * and reasoning blocks, whole tool calls, several choices, when metadata appears, truncated
 * streams, and errors that end in a Finish with reason error. A second test shows that reasoning
 * ids come from an injected clock yet never repeat.
 */
#include "providers/mistral/mistral_stream.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"
#include "support/stream_parts.hpp"

namespace welko::providers::mistral {
namespace {

using core::StreamPart;

// Builds the expected Finish summary. raw is spliced in unquoted, so callers pass null or a quoted
// JSON string, and provider_metadata is an empty mistral object.
std::string finish(const char* unified, const char* raw, const char* usage) {
  return std::string(R"({"Finish":{"finish_reason":{"unified":")") + unified + R"(","raw":)" + raw +
         R"(},"usage":)" + usage + R"(,"provider_metadata":{"mistral":{}}}})";
}
// The usage reported when no chunk carried any: both totals null.
constexpr const char* kNoUsage =
    R"({"input_tokens":{"total":null},"output_tokens":{"total":null}})";
// Ending on "[DONE]" without a finish_reason gives unified stop with raw null.
const std::string kFinishStop = finish("stop", "null", kNoUsage);
const std::string kFinishError = finish("error", "null", kNoUsage);

// A clock that stands still: reasoning ids must still differ.
std::vector<std::string> run(const std::vector<std::string>& events) {
  // The clock always returns 1000, so the state itself must make ids differ, as rc-1000 then
  // rc-1001 in the third case show.
  MistralStreamState state([] { return std::uint64_t{1000}; });
  return test::part_summaries(test::feed_events(state, events));
}

// Wraps one delta object in a single-choice chunk with no id, model or finish_reason.
#define C(delta) R"({"choices":[{"delta":)" delta "}]}"

// Order rules the table pins down. ResponseMetadata comes before any content part. An open text
// block closes with TextEnd before Finish, and also before an error's Error part is followed by
// Finish. Reasoning arrives as a whole Start, Delta, End group that closes any open text block
// first. Empty text content opens nothing.
TEST(MistralStreamState, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> expected;
  };
  // Tool calls are emitted whole: Start, a Delta only when arguments are non-empty, End, then
  // ToolCall. Non-JSON arguments appear as a quoted string, and an open text block stays open
  // around them. With several choices, only index 0 or an unindexed choice is read. Metadata is
  // sent once, at the first chunk holding an id or a model, and later ids are ignored. After an
  // error event, earlier usage is dropped.
  const Case kCases[] = {
      {"text with usage; empty content yields nothing",
       {R"({"id":"a1","model":"mistral-small","created":0,"choices":[{"delta":{"role":"assistant","content":"Hel"}}]})",
        C(R"({"content":"lo"})"),
        R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
        "[DONE]", C(R"({"content":"never"})")},
       {R"({"ResponseMetadata":{"id":"a1","timestamp":"1970-01-01T00:00:00+00:00","model_id":"mistral-small"}})",
        "TextStart 0", "TextDelta 0 Hel", "TextDelta 0 lo", "TextEnd 0",
        finish(
            "stop", R"("stop")",
            R"({"input_tokens":{"total":3,"no_cache":3},"output_tokens":{"total":2},)"
            R"("raw":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":null,"num_cached_tokens":null,"prompt_tokens_details":null,"prompt_token_details":null}})")}},
      {"thinking then text in one delta",
       {C(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"hmm"}]},{"type":"text","text":"ok"}]})"),
        "[DONE]"},
       {"ReasoningStart rc-1000", "ReasoningDelta rc-1000 hmm", "ReasoningEnd rc-1000",
        "TextStart 0", "TextDelta 0 ok", "TextEnd 0", kFinishStop}},
      {"text, reasoning, text: one reasoning part between two text parts; ids never repeat",
       {C(R"({"content":"a"})"),
        C(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"r"}]}]})"),
        C(R"({"content":"b"})"),
        C(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"s"}]}]})"),
        "[DONE]"},
       {"TextStart 0", "TextDelta 0 a", "TextEnd 0", "ReasoningStart rc-1000",
        "ReasoningDelta rc-1000 r", "ReasoningEnd rc-1000", "TextStart 0", "TextDelta 0 b",
        "TextEnd 0", "ReasoningStart rc-1001", "ReasoningDelta rc-1001 s", "ReasoningEnd rc-1001",
        kFinishStop}},
      {"tool calls are whole; they neither open nor close text",
       {C(R"({"content":"x","tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"t2","function":{"name":"g","arguments":""}},{"id":"t3","function":{"name":"h","arguments":"oops"}}]})"),
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
       {"TextStart 0", "TextDelta 0 x", "ToolInputStart t1 f", "ToolInputDelta t1 {\"a\":1}",
        "ToolInputEnd t1", "ToolCall t1 f {\"a\":1}", "ToolInputStart t2 g", "ToolInputEnd t2",
        "ToolCall t2 g \"\"", "ToolInputStart t3 h", "ToolInputDelta t3 oops", "ToolInputEnd t3",
        "ToolCall t3 h \"oops\"", "TextEnd 0", finish("tool-calls", R"("tool_calls")", kNoUsage)}},
      {"n > 1: only the first answer (index 0, or none) is read, as a whole reply keeps it",
       {R"({"id":"a","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"{"},"finish_reason":null},{"index":1,"delta":{"role":"assistant","content":"{"},"finish_reason":null}]})",
        R"({"choices":[{"index":1,"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"r"}]}],"tool_calls":[{"id":"t","function":{"name":"f","arguments":""}}]},"finish_reason":"tool_calls"}]})",
        C(R"({"content":"}"})"),
        R"({"choices":[{"index":0,"delta":{"content":""},"finish_reason":"stop"},{"index":2,"delta":{"content":"x"},"finish_reason":"length"}]})",
        "[DONE]"},
       {R"({"ResponseMetadata":{"id":"a","timestamp":null,"model_id":"m"}})", "TextStart 0",
        "TextDelta 0 {", "TextDelta 0 }", "TextEnd 0", finish("stop", R"("stop")", kNoUsage)}},
      {"finish reason without [DONE] is complete",
       {R"({"choices":[{"finish_reason":"model_length"}]})"},
       {finish("length", R"("model_length")", kNoUsage)}},
      {"no finish reason and no [DONE]: cut short",
       {C(R"({"content":"a"})")},
       {"TextStart 0", "TextDelta 0 a",
        "Error InvalidResponseData stream ended before the response was complete", "TextEnd 0",
        kFinishError}},
      {"empty body: cut short",
       {},
       {"Error InvalidResponseData stream ended before the response was complete", kFinishError}},
      {"metadata waits for a chunk with an id or a model",
       {C(R"({"content":"a"})"), R"({"model":"m","choices":[]})", R"({"id":"late","choices":[]})",
        "[DONE]"},
       {"TextStart 0", "TextDelta 0 a",
        R"({"ResponseMetadata":{"id":null,"timestamp":null,"model_id":"m"}})", "TextEnd 0",
        kFinishStop}},
      {"error event later: usage dropped, Finish error",
       {R"({"choices":[],"usage":{"prompt_tokens":3}})",
        R"({"error":{"message":"slow down","code":429}})"},
       {"Error ApiCall slow down", kFinishError}},
      {"data that is not JSON",
       {"{nope"},
       {"Error JsonParse key must be a string at line 1 column 2", kFinishError}},
      {"chunk of the wrong shape",
       {C(R"({"tool_calls":[{"function":{"name":"f","arguments":""}}]})")},
       {"Error InvalidResponseData missing field `id`", kFinishError}},
      {"decoder error",
       {"!utf-8 decode error: x"},
       {"Error InvalidResponseData utf-8 decode error: x", kFinishError}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.events), c.expected);
  }
}

// The clock reads 5, then 3, then 900. Each id is the clock value, or one past the last id when
// the clock is not above it. That gives rc-5, then max(3, 5+1) = 6, then rc-900.
TEST(MistralStreamState, ReasoningIdsFollowTheClock) {
  std::uint64_t now = 5;
  MistralStreamState state([&now] { return now; });
  std::vector<StreamPart> parts;
  const std::string thinking =
      C(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"r"}]}]})");
  const std::string text = C(R"({"content":"t"})");
  ASSERT_TRUE(state.on_event(thinking, parts));
  now = 3;  // the clock stepped back
  // The text event closes the reasoning block, so the next thinking delta opens a new block that
  // needs a fresh id.
  ASSERT_TRUE(state.on_event(text, parts));
  ASSERT_TRUE(state.on_event(thinking, parts));
  now = 900;
  ASSERT_TRUE(state.on_event(text, parts));
  ASSERT_TRUE(state.on_event(thinking, parts));
  std::vector<std::string> starts;
  for (const StreamPart& p : parts) {
    if (const auto* s = std::get_if<StreamPart::ReasoningStart>(&p.value)) starts.push_back(s->id);
  }
  // Only ReasoningStart parts are collected, one per reasoning block.
  EXPECT_EQ(starts, (std::vector<std::string>{"rc-5", "rc-6", "rc-900"}));
}

}  // namespace
}  // namespace welko::providers::mistral
