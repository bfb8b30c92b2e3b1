/*
 * Tests XaiStreamState, which reads server-sent event data one event at a time and turns it into
 * StreamParts. These are response metadata, start, delta and end parts for text and reasoning,
 * tool input assembled into tool calls, sources, errors and one closing Finish. Summary renders
 * each part as a line. run builds the state from the request's messages, which it checks for
 * echoed assistant text, then collects the lines for the parts test::feed_events yields. The table
 * covers when a stream counts as complete, how part ids are chosen, which choice is read and how
 * failures close the stream.
 */
#include "providers/xai/xai_stream.hpp"

#include <gtest/gtest.h>

#include "providers/xai/xai_response.hpp"
#include "support/json_text.hpp"
#include "support/stream_parts.hpp"

namespace welko::providers::xai {
namespace {

using core::StreamPart;

// test::part_summary, but Sources show "Source #" with their number relative to the first source
// of the run, and Finish its reason, raw reason and usage.
struct Summary {
  // Set from the first Source seen; the shared counter makes absolute numbers differ between runs.
  std::optional<std::uint64_t> first_source;
  std::string operator()(const StreamPart& p) {
    return std::visit(
        [&](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          std::string name(p.variant_name());
          if constexpr (std::is_same_v<T, StreamPart::Source>) {
            const std::uint64_t n = std::stoull(v.id.substr(11));
            if (!first_source) first_source = n;
            // Ids ending in 41 and 42 print as #0 and #1.
            return name + " #" + std::to_string(n - *first_source) + " " + v.url.value_or("");
          } else if constexpr (std::is_same_v<T, StreamPart::Finish>) {
            // Shows the unified reason's word, the raw reason or "null", then the usage as JSON.
            std::string out = name + " " +
                              std::string(core::finish_reason_word(v.finish_reason.unified)) + " " +
                              v.finish_reason.raw.value_or("null") + " ";
            core::json::JsonWriter w(out);
            core::write_usage(w, v.usage);
            return out;
          } else {
            return test::part_summary(p);
          }
        },
        p.value);
  }
};

const std::string kZeroUsage =
    R"({"input_tokens":{"total":0,"no_cache":0,"cache_read":0,"cache_write":0},"output_tokens":{"total":0,"text":0,"reasoning":0}})";
const std::string kFinishOther = "Finish other null " + kZeroUsage;
const std::string kFinishStop = "Finish stop stop " + kZeroUsage;
// Emitted when the events run out before [DONE] or a finish reason.
const std::string kCut = "Error InvalidResponseData stream ended before the response was complete";
// The Finish of a failed stream (cut, or an Error part): "error", with the usage read so far.
const std::string kFinishCut = "Finish error null " + kZeroUsage;

struct Input {
  std::vector<std::string> events;  // event data; "!" and a text: a decoder error
  // An empty list: no assistant text for the echo check.
  const char* request_messages = "[]";
};

// Runs the state as the part stream does (test::feed_events).
std::vector<std::string> run(const Input& in) {
  XaiStreamState state(test::json(in.request_messages));
  Summary summary;
  std::vector<std::string> out;
  // The parts include those produced when the events run out, such as the Error of a cut stream
  // and the closing Finish.
  for (const StreamPart& p : test::feed_events(state, in.events)) out.push_back(summary(p));
  return out;
}

// A stream is complete at [DONE] or at a finish reason, and events after [DONE] are ignored.
// Otherwise it ends with an Error, after which any open text or reasoning part is closed, then a
// Finish saying error. A finish reason seen before an error does not change that.
TEST(XaiStreamState, Table) {
  struct Case {
    // Text and reasoning parts are named after the chunk's id, or 0 when there is none; metadata
    // appears only once a chunk brings an id or a model.
    const char* name;
    // A reasoning delta identical to the previous one is dropped, and text closes open reasoning.
    // A text delta equal to the request's last assistant message is dropped as an echo, while a
    // longer one is kept.
    Input input;
    // For tool calls, the first id and name given for an index stick and later arguments are
    // appended. Calls end in the order they started, just before the Finish, and a tool call also
    // closes open reasoning. Arguments that are not valid JSON, or are empty, are given as a
    // string. Only choice 0, or a choice without an index, is read, and citations become new
    // sources in every chunk.
    std::vector<std::string> expected;
  };
  // An error object gives an ApiCall error with a fixed message, error text gives its own text,
  // and bad JSON, a chunk of the wrong shape and a decoder error each become one Error part.
  const Case kCases[] = {
      {"done at once", {{"[DONE]"}}, {kFinishOther}},
      {"empty body is cut short", {{}}, {kCut, kFinishCut}},
      {"cut after text: Error, then the open part closes",
       {{R"({"id":"c","choices":[{"delta":{"content":"a"}}]})"}},
       {R"({"ResponseMetadata":{"id":"c","timestamp":null,"model_id":null}})", "TextStart text-c",
        "TextDelta text-c a", kCut, "TextEnd text-c", kFinishCut}},
      {"a finish reason without [DONE] is complete",
       {{R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}},
       {kFinishStop}},
      {"one sentence in two chunks of one id",
       {{R"({"id":"c1","model":"grok","created":0,"choices":[{"delta":{"role":"assistant","content":"Hello "}}]})",
         R"({"id":"c1","choices":[{"delta":{"content":"world"}}]})",
         R"({"id":"c1","choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
         "[DONE]", R"({"choices":[{"delta":{"content":"never"}}]})"}},
       {R"({"ResponseMetadata":{"id":"c1","timestamp":"1970-01-01T00:00:00+00:00","model_id":"grok"}})",
        "TextStart text-c1", "TextDelta text-c1 Hello ", "TextDelta text-c1 world",
        "TextEnd text-c1",
        R"(Finish stop stop {"input_tokens":{"total":3,"no_cache":3,"cache_read":0},"output_tokens":{"total":2,"text":2,"reasoning":0},)"
        R"("raw":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":null,"prompt_tokens_details":null,"completion_tokens_details":null}})"}},
      {"no id and no index: text-0; metadata waits for a chunk with a model",
       {{R"({"choices":[{"delta":{"content":"a"}}]})", R"({"model":"m","choices":[]})", "[DONE]"}},
       {"TextStart text-0", "TextDelta text-0 a",
        R"({"ResponseMetadata":{"id":null,"timestamp":null,"model_id":"m"}})", "TextEnd text-0",
        kFinishOther}},
      {"repeated reasoning dropped, text closes reasoning",
       {{R"({"id":"r","choices":[{"delta":{"reasoning_content":"think"}}]})",
         R"({"id":"r","choices":[{"delta":{"reasoning_content":"think"}}]})",
         R"({"id":"r","choices":[{"delta":{"content":"ok"}}]})",
         R"({"id":"r","choices":[{"delta":{"reasoning_content":"more"}}]})", "[DONE]"}},
       {R"({"ResponseMetadata":{"id":"r","timestamp":null,"model_id":null}})",
        "ReasoningStart reasoning-r", "ReasoningDelta reasoning-r think",
        "ReasoningEnd reasoning-r", "TextStart text-r", "TextDelta text-r ok",
        "ReasoningDelta reasoning-r more", "TextEnd text-r", kFinishOther}},
      {"echo of the final assistant message dropped, a longer delta kept",
       {{R"({"choices":[{"delta":{"content":"Hi"}}]})",
         R"({"choices":[{"delta":{"content":"Hi!"}}]})", "[DONE]"},
        R"([{"role":"user","content":"q"},{"role":"assistant","content":"Hi"}])"},
       {"TextStart text-0", "TextDelta text-0 Hi!", "TextEnd text-0", kFinishOther}},
      {"tool call assembled, later id and name ignored",
       {{R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t1","function":{"name":"f","arguments":""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"zz","function":{"name":"g","arguments":"{\"a\""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":1}"}}]}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}},
       {"ToolInputStart t1 f", "ToolInputDelta t1 {\"a\"", "ToolInputDelta t1 :1}",
        "ToolInputEnd t1", "ToolCall t1 f {\"a\":1}",
        "Finish tool-calls tool_calls " + kZeroUsage}},
      {"tool calls closing reasoning; empty and broken arguments completed at the end",
       {{R"({"choices":[{"delta":{"reasoning_content":"r"}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{oops"}},{"index":0,"id":"a","function":{"name":"f"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
         "[DONE]"}},
       {"ReasoningStart reasoning-0", "ReasoningDelta reasoning-0 r", "ReasoningEnd reasoning-0",
        "ToolInputStart b g", "ToolInputDelta b {oops", "ToolInputStart a f", "ToolInputDelta a ",
        "ToolInputEnd b", "ToolCall b g \"{oops\"", "ToolInputEnd a", "ToolCall a f \"\"",
        kFinishOther}},
      {"n > 1: only the first answer (index 0, or none) is read, as a whole reply keeps it",
       {{R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"{"}},{"index":1,"delta":{"role":"assistant","content":"{"}}]})",
         R"({"id":"c","choices":[{"index":1,"delta":{"reasoning_content":"r","refusal":"no","tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
         R"({"id":"c","choices":[{"delta":{"content":"}"}}]})",
         R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"},{"index":2,"delta":{"content":"x"},"finish_reason":"length"}]})",
         "[DONE]"}},
       {R"({"ResponseMetadata":{"id":"c","timestamp":null,"model_id":null}})", "TextStart text-c",
        "TextDelta text-c {", "TextDelta text-c }", "TextEnd text-c", kFinishStop}},
      {"citations in every chunk are sources with new ids",
       {{R"({"citations":["u1","u2"],"choices":[]})", R"({"citations":["u1","u2"]})", "[DONE]"}},
       {"Source #0 u1", "Source #1 u2", "Source #2 u1", "Source #3 u2", kFinishOther}},
      {"error object later in the stream",
       {{R"({"choices":[{"delta":{"content":"a"}}]})", R"({"error":{"message":"x"}})"}},
       {"TextStart text-0", "TextDelta text-0 a", "Error ApiCall Unknown stream error",
        "TextEnd text-0", kFinishCut}},
      {"error text later in the stream",
       {{R"({"error":"overloaded","code":"c"})"}},
       {"Error ApiCall overloaded", kFinishCut}},
      {"data that is not JSON",
       {{"{nope"}},
       {"Error JsonParse key must be a string at line 1 column 2", kFinishCut}},
      {"chunk of the wrong shape",
       {{R"({"choices":null})"}},
       {"Error InvalidResponseData invalid type: null, expected a sequence", kFinishCut}},
      {"decoder error",
       {{"!SSE frame exceeded maximum allowed size"}},
       {"Error InvalidResponseData SSE frame exceeded maximum allowed size", kFinishCut}},
      {"error after a finish reason: the Finish still says error",
       {{R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", "{nope"}},
       {"TextStart text-0", "TextDelta text-0 a",
        "Error JsonParse key must be a string at line 1 column 2", "TextEnd text-0", kFinishCut}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares the whole list of summaries, so order and count both matter.
    EXPECT_EQ(run(c.input), c.expected);
  }
}

// Each piece carries the logprob entries of its own tokens: the Finish metadata holds the first
// answer's, joined in order in the OpenAI form, beside the refusal mark.
TEST(XaiStreamState, LogprobsJoinedInTheFinishMetadata) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    const char* metadata;  // nullptr: none
  };
  // Entries gather across chunks in order, and refusal entries carry the refusal mark. Lists that
  // are only null give null, and another choice's entries are left out even when that choice comes
  // first.
  const Case kCases[] = {
      {"none asked", {R"({"choices":[{"delta":{"content":"a"}}]})"}, nullptr},
      {"text",
       {R"({"choices":[{"delta":{"content":"a"},"logprobs":{"content":[{"token":"a"}],"refusal":null}}]})",
        R"({"choices":[{"delta":{"content":"b"},"logprobs":{"content":[{"token":"b"}]}}]})",
        R"({"choices":[{"delta":{},"logprobs":null,"finish_reason":"stop"}]})"},
       R"({"xai":{"logprobs":[{"token":"a"},{"token":"b"}]}})"},
      {"a refusal",
       {R"({"choices":[{"delta":{"refusal":"n"},"logprobs":{"content":null,"refusal":[1]}}]})",
        R"({"choices":[{"delta":{"refusal":"o"},"logprobs":{"content":null,"refusal":[2]}}]})"},
       R"({"xai":{"logprobs":[1,2],"refusal":true}})"},
      {"only nulls",
       {R"({"choices":[{"delta":{},"logprobs":{"content":null}}]})"},
       R"({"xai":{"logprobs":null}})"},
      {"another answer's left out",
       {R"({"choices":[{"index":1,"delta":{},"logprobs":{"content":[9]}},{"index":0,"delta":{},"logprobs":{"content":[1]}}]})"},
       R"({"xai":{"logprobs":[1]}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    XaiStreamState state(test::json("[]"));
    // With no [DONE] the stream is cut, but the last part is still the Finish, which carries the
    // metadata.
    std::vector<StreamPart> parts = test::feed_events(state, c.events);
    const auto& finish = std::get<StreamPart::Finish>(parts.back().value);
    if (c.metadata == nullptr) {
      EXPECT_FALSE(finish.provider_metadata);
    } else {
      ASSERT_TRUE(finish.provider_metadata);
      EXPECT_EQ(test::text(*finish.provider_metadata), c.metadata);
    }
  }
}

TEST(XaiStreamState, LaterErrorKeepsTheEventAsBody) {
  XaiStreamState state(test::json("[]"));
  std::vector<StreamPart> parts;
  const std::string data = R"({"error":"overloaded","code":"c"})";
  // on_event returns false for this error event, having put the Error part into parts.
  EXPECT_FALSE(state.on_event(data, parts));
  const core::ApiCallInfo* api = std::get<StreamPart::Error>(parts.at(0).value).error.api();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->response_body, data);
  // Unlike a whole reply, the code member does not become provider_code, and neither a status nor
  // a retry flag is set.
  EXPECT_FALSE(api->status_code || api->provider_code || api->is_retryable);
}

}  // namespace
}  // namespace welko::providers::xai
