/*
 * Tests MockReplayModel, which answers calls from recorded HTTP exchanges. score_recordings picks
 * the recording whose provider, model, prompt and temperature best match the call. The body of
 * that recording's last usable exchange is then parsed as an OpenAI chat.completions reply or SSE
 * stream into content, finish reason and usage. The helpers build recordings from a placeholder
 * with a prompt, options and one 200 exchange. The cases check scoring ties, generate errors, tool
 * calls, stream part sequences and loading from JSONL text. The last test runs replay calls
 * through the engine with a RingRecorder as the global recorder and checks the records they leave.
 */
#include "engine/recording/mock_replay_model.hpp"

#include <gtest/gtest.h>

#include "core/records/content_part.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/stream_part.hpp"
#include "engine/generation/text_generation.hpp"
#include "engine/generation/text_streaming.hpp"
#include "engine/recording/recorder_slot.hpp"
#include "engine/recording/ring_recorder.hpp"
#include "support/json_text.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

// Recordings and calls both build their prompts with this, so equal strings give equal messages
// for scoring.
core::LanguageModelPromptMessage user(std::string text) {
  core::LanguageModelPromptMessage m;
  m.content.push_back(core::ContentPart(core::ContentPart::Text{std::move(text), std::nullopt}));
  return m;
}

// The response keeps only a status and an optional body, with no headers and nullopt for the last
// two fields. attempt orders retries within one recording.
core::HttpExchange exchange(std::uint16_t status, std::optional<std::string> body,
                            std::uint32_t attempt = 0) {
  core::HttpExchange e;
  e.attempt = attempt;
  e.response = core::ResponseRecord{status, {}, std::move(body), std::nullopt, std::nullopt};
  return e;
}

// A minimal chat.completions body with id r1, model gpt and one choice ending in stop. extra is
// spliced inside the top-level object after choices, so it must begin with a comma, as in the
// usage cases.
std::string chat_body(std::string_view message_json, std::string_view extra = "") {
  return std::string(R"({"id":"r1","model":"gpt","choices":[{"message":)") +
         std::string(message_json) + R"(,"finish_reason":"stop"}])" + std::string(extra) + "}";
}

Recording recording(std::string tag, std::vector<std::string> prompt, std::string body,
                    std::string model = "m", std::optional<double> temperature = std::nullopt) {
  // Starts from recording_placeholder, with the tag as the call id.
  Recording r = recording_placeholder(std::move(tag));
  for (auto& t : prompt) r.input.prompt.push_back(user(t));
  boost::json::object options;
  // The options object holds a temperature only when one is given; the no-temperature bonus
  // depends on its absence.
  if (temperature) options["temperature"] = *temperature;
  r.input.options = options;
  r.provider = minimal_provider_record("p", model);
  r.exchanges.push_back(exchange(200, std::move(body)));
  return r;
}

core::CallOptions call(std::vector<std::string> prompt, std::optional<double> temperature = {}) {
  core::CallOptions o;
  for (auto& t : prompt) o.prompt.push_back(user(t));
  o.temperature = temperature;
  return o;
}

// Concatenates only the text parts; tool calls and other parts add nothing.
std::string text_of(const core::DoGenerateResult& r) {
  std::string out;
  for (const auto& c : r.content) {
    if (const auto* t = std::get_if<core::LanguageModelContent::Text>(&c.value)) out += t->text;
  }
  return out;
}

TEST(MockReplayScoring, PicksByPromptThenPrefixThenTemperature) {
  // The order matters because ties go to the earlier recording. other-model matches the prompt but
  // records model n, so it never wins for model m.
  const std::vector<Recording> recs = {
      recording("other-model", {"hello there"}, "", "n"),
      recording("first", {"hello there"}, ""),
      recording("second", {"hello there"}, "", "m", 0.7),
      recording("short", {"hello"}, ""),
      recording("two", {"hello there", "and more"}, ""),
      recording("long-equal-first", {std::string(200, 'L') + "x", "C"}, ""),
      recording("long-prefix", {std::string(200, 'L') + "y"}, ""),
  };
  struct Case {
    std::vector<std::string> prompt;
    std::optional<double> temperature;
    const char* winner;
  };
  const Case kCases[] = {
      {{"hello there"}, std::nullopt, "first"},  // ties keep the earlier, bonus for no temperature
      {{"hello there"}, 0.7, "second"},          // only the later recording's temperature matches
      {{"hello there", "and more"}, std::nullopt, "two"},
      {{"hello t"}, std::nullopt, "first"},  // longest common prefix
      {{"hel"}, std::nullopt, "first"},      // equal prefixes: the earlier
      // 200 shared bytes of a first message outscore one equal short message (100 + 0 + 1).
      {{std::string(200, 'L') + "x", "B"}, std::nullopt, "long-prefix"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.winner);
    // Scores every recording for provider p and model m and returns a pointer to the winner.
    auto best = score_recordings("p", "m", call(c.prompt, c.temperature), recs);
    ASSERT_TRUE(best.ok());
    EXPECT_EQ(best.value()->call_id, c.winner);
  }
  // No recording's first message shares even a leading byte with zzz, so nothing scores. An empty
  // prompt fails as well.
  auto none = score_recordings("p", "m", call({"zzz"}), recs);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(core::fmt_core_error(none.error()),
            "invalid argument: mock replay: no scoring match for this input");
  EXPECT_FALSE(score_recordings("p", "m", call({}), recs).ok());
}

TEST(MockReplayModel, AnswersFromTheLastUsableExchange) {
  Recording r = recording("c", {"hi"}, chat_body(R"({"content":"first try"})"));
  // The first exchange has a transport error and the third a 500 status, which leaves the
  // attempt-1 retry as the last usable exchange.
  r.exchanges.front().error = "timed out";
  r.exchanges.push_back(exchange(200, chat_body(R"({"content":"retry"})"), 1));
  r.exchanges.push_back(exchange(500, chat_body(R"({"content":"server error"})"), 2));
  MockReplayModel model("p", "m", {r});
  auto out = model.generate_now(call({"hi"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(text_of(out.value()), "retry");
  EXPECT_EQ(out.value().response.id, "r1");
  EXPECT_EQ(out.value().finish_reason.unified, core::UnifiedFinishReason::Stop);
}

TEST(MockReplayModel, GenerateErrors) {
  struct Case {
    std::vector<core::HttpExchange> exchanges;
    const char* error;
  };
  // Each case fails at a different step: no 2xx exchange, a missing body, broken JSON, no
  // choices[0].message, and usage counts above 4294967295. The last case names the nested field by
  // its dotted path.
  const Case kCases[] = {
      {{exchange(404, "{}")},
       "invalid argument: mock replay: recording has no successful (2xx, finalized, error-free) "
       "response"},
      {{exchange(200, std::nullopt)}, "invalid argument: mock replay: response has no body"},
      {{exchange(200, "{oops")}, "JSON parse error: mock replay: "},
      {{exchange(200, R"({"choices":[]})")},
       "unsupported functionality: mock replay: response is not an OpenAI chat.completions body "
       "(no choices[0].message)"},
      {{exchange(200, chat_body("{}", R"(,"usage":{"prompt_tokens":4294967296})"))},
       "JSON parse error: mock replay: usage 'prompt_tokens' overflows u32: 4294967296"},
      {{exchange(200, chat_body("{}", R"(,"usage":{"completion_tokens_details":)"
                                      R"({"reasoning_tokens":5000000000}})"))},
       "JSON parse error: mock replay: usage 'completion_tokens_details.reasoning_tokens' "
       "overflows u32: 5000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Recording r = recording("c", {"hi"}, "");
    r.exchanges = c.exchanges;
    MockReplayModel model("p", "m", {r});
    auto out = model.generate_now(call({"hi"}));
    ASSERT_FALSE(out.ok());
    // starts_with is used because the JSON parse message goes on with parser detail after "mock
    // replay: ".
    EXPECT_TRUE(core::fmt_core_error(out.error()).starts_with(c.error))
        << core::fmt_core_error(out.error());
  }
}

TEST(MockReplayModel, GenerateContentToolCallsAndUsage) {
  // Covers empty content, unparsable arguments "{", a tool call with a numeric id and no function,
  // a negative completion count and a fractional reasoning count.
  const std::string body =
      R"({"choices":[{"message":{"content":"","reasoning_content":"hmm","tool_calls":[)"
      R"({"id":"t1","function":{"name":"f","arguments":"{\"a\":1}"}},)"
      R"({"function":{"name":"g","arguments":"{"}},{"id":5}]}}],)"
      R"("usage":{"prompt_tokens":7,"prompt_tokens_details":{"cached_tokens":2},)"
      R"("completion_tokens":-1,"completion_tokens_details":{"reasoning_tokens":1.5}}})";
  MockReplayModel model("p", "m", {recording("c", {"hi"}, body)});
  auto out = model.generate_now(call({"hi"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto& r = out.value();
  // All three parts are the tool calls, in order.
  ASSERT_EQ(r.content.size(), 3u);  // no text part for empty content
  const auto& t1 = std::get<core::LanguageModelContent::ToolCall>(r.content[0].value);
  EXPECT_EQ(t1.tool_call_id, "t1");
  EXPECT_EQ(test::text(t1.input), R"({"a":1})");
  const auto& t2 = std::get<core::LanguageModelContent::ToolCall>(r.content[1].value);
  EXPECT_EQ(t2.tool_call_id, "");
  // Arguments that are not valid JSON are kept as a JSON string; a missing id becomes the empty
  // string.
  EXPECT_EQ(test::text(t2.input), R"("{")");
  const auto& t3 = std::get<core::LanguageModelContent::ToolCall>(r.content[2].value);
  EXPECT_EQ(test::text(t3.input), R"("")");
  // Missing finish reason: "other" with no raw text.
  EXPECT_EQ(r.finish_reason.unified, core::UnifiedFinishReason::Other);
  EXPECT_FALSE(r.finish_reason.raw.has_value());
  EXPECT_EQ(r.usage.input_tokens.total, 7u);
  EXPECT_EQ(r.usage.input_tokens.cache_read, 2u);
  // -1 and 1.5 are not unsigned whole numbers, so those counts stay unset while the raw usage
  // object is kept.
  EXPECT_FALSE(r.usage.output_tokens.total.has_value());
  EXPECT_FALSE(r.usage.output_tokens.reasoning.has_value());
  ASSERT_TRUE(r.usage.raw.has_value());
}

std::vector<std::string> kinds_of(const std::vector<core::StreamPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    const std::string json = core::serialize_stream_part(p);
    // Relies on each serialized part starting with {" followed by its kind name. For
    // {"TextDelta":... this takes the text from offset 2 to the next quote, TextDelta.
    out.push_back(json.substr(2, json.find('"', 2) - 2));
  }
  return out;
}

std::vector<core::StreamPart> stream_of(const std::string& sse) {
  MockReplayModel model("p", "m", {recording("c", {"hi"}, sse)});
  auto parts = model.stream_parts_now(call({"hi"}));
  EXPECT_TRUE(parts.ok()) << parts.error().message();
  // On failure the expectation above has already recorded the error, and an empty list is returned
  // so the caller's checks fail instead of crashing.
  return parts.ok() ? std::move(parts).value() : std::vector<core::StreamPart>{};
}

TEST(MockReplayModel, StreamOfTextChunks) {
  // Stray blank lines and a data line that is not JSON produce no parts. The three ids still give
  // a single ResponseMetadata, and the usage comes from the last chunk.
  const auto parts = stream_of(
      "data: {\"id\":\"a\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: {\"id\":\"b\",\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n"  // not a cut
      "\n\ndata: not json\n\n"
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":3}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(kinds_of(parts),
            (std::vector<std::string>{"StreamStart", "ResponseMetadata", "TextStart", "TextDelta",
                                      "TextDelta", "TextEnd", "Finish"}));
  const auto& finish = std::get<core::StreamPart::Finish>(parts.back().value);
  EXPECT_EQ(finish.finish_reason.raw, "stop");
  EXPECT_EQ(finish.usage.input_tokens.total, 3u);
}

// A stream recorded with n = 2: the second answer's pieces and finish reason are not spliced into
// the first's (the whole reply keeps its first choice too).
TEST(MockReplayModel, StreamOfSeveralChoicesReplaysTheFirst) {
  const auto parts = stream_of(
      "data: {\"id\":\"a\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}},"
      "{\"index\":1,\"delta\":{\"content\":\"Bon\",\"tool_calls\":[{\"index\":0,\"id\":\"t\","
      "\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"jour\"},"
      "\"finish_reason\":\"length\"}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
  EXPECT_EQ(kinds_of(parts),
            (std::vector<std::string>{"StreamStart", "ResponseMetadata", "TextStart", "TextDelta",
                                      "TextDelta", "TextEnd", "Finish"}));
  // The chunk without an index counts as choice 0. Choice 1's text, tool call and finish reason
  // length all leave no trace.
  EXPECT_EQ(std::get<core::StreamPart::TextDelta>(parts[3].value).delta, "Hel");
  EXPECT_EQ(std::get<core::StreamPart::TextDelta>(parts[4].value).delta, "lo");
  EXPECT_EQ(std::get<core::StreamPart::Finish>(parts.back().value).finish_reason.raw, "stop");
}

TEST(MockReplayModel, StreamWithoutFinishReasonEndsWithStop) {
  // Both the reasoning and the reasoning_content delta keys give a ReasoningDelta. With no id in
  // any chunk, no ResponseMetadata part appears.
  const auto parts = stream_of(
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"s\"}}]}\n\n");
  EXPECT_EQ(kinds_of(parts),
            (std::vector<std::string>{"StreamStart", "ReasoningStart", "ReasoningDelta",
                                      "ReasoningDelta", "ReasoningEnd", "Finish"}));
  const auto& finish = std::get<core::StreamPart::Finish>(parts.back().value);
  EXPECT_EQ(finish.finish_reason.unified, core::UnifiedFinishReason::Stop);
  EXPECT_FALSE(finish.finish_reason.raw.has_value());
}

TEST(MockReplayModel, StreamedToolCallAcrossChunks) {
  // Fragments for tool index 0 are "", then {"a", then :1}. The empty first fragment yields no
  // delta, so two deltas join into {"a":1}, which is parsed into the final ToolCall's input.
  const auto parts = stream_of(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t\","
      "\"function\":{\"name\":\"f\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
      "\"function\":{\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
      "\"function\":{\"arguments\":\":1}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n");
  EXPECT_EQ(kinds_of(parts),
            (std::vector<std::string>{"StreamStart", "ToolInputStart", "ToolInputDelta",
                                      "ToolInputDelta", "ToolInputEnd", "ToolCall", "Finish"}));
  const auto& tc = std::get<core::StreamPart::ToolCall>(parts[5].value);
  EXPECT_EQ(tc.tool_call_id, "t");
  EXPECT_EQ(test::text(tc.input), R"({"a":1})");
  EXPECT_EQ(std::get<core::StreamPart::Finish>(parts.back().value).finish_reason.unified,
            core::UnifiedFinishReason::ToolCalls);
}

TEST(MockReplayModel, StreamThatIsNotChatCompletions) {
  // The chunk is JSON but has no choices, so the whole stream is rejected rather than replayed as
  // empty.
  MockReplayModel model("p", "m", {recording("c", {"hi"}, "data: {\"type\":\"x\"}\n\n")});
  auto parts = model.stream_parts_now(call({"hi"}));
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(core::fmt_core_error(parts.error()),
            "unsupported functionality: mock replay: response is not an OpenAI chat.completions "
            "SSE stream");
}

TEST(MockReplayModel, BuiltFromJsonlText) {
  const Recording a = recording("a", {"hi"}, chat_body(R"({"content":"A"})"), "first");
  const Recording b = recording("b", {"hi"}, chat_body(R"({"content":"B"})"), "second");
  // A leading CRLF and blank or whitespace-only lines are skipped. The model id comes from the
  // first recording, model first.
  auto model = mock_replay_model_from_jsonl("\r\n" + write_recording_line(a) + "\r\n  \n" +
                                            write_recording_line(b));
  ASSERT_TRUE(model.ok()) << model.error().message();
  EXPECT_EQ(model.value()->model_id(), "first");
  EXPECT_EQ(model.value()->recordings().size(), 2u);
  // Only recordings of the model's own provider and model answer.
  EXPECT_EQ(text_of(model.value()->generate_now(call({"hi"})).value()), "A");
  auto bad = mock_replay_model_from_jsonl(write_recording_line(a) + "\n\n{\"schema\":1}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "recordings line 3: missing field `call_id` at line 1 column 12");
}

}  // namespace
}  // namespace welko::engine

namespace welko::engine {
namespace {

// Replay calls through the engine, recorded by a ring: a model that never reaches the transport
// is final at finish_call, and a stream leaves no placeholder behind.
TEST(MockReplayRecorded, GenerateAndStreamLeaveOneFinalRecordEach) {
  // Room for 8 records, more than the two calls made here.
  auto ring = std::make_shared<RingRecorder>(8);
  set_global_recorder(ring);
  Recording r = recording("c", {"hi"}, chat_body(R"({"content":"A"})"));
  auto sse = recording("s", {"stream"},
                       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},"
                       "\"finish_reason\":\"stop\"}]}\n\n");
  MockReplayModel model("p", "m", {r, sse});
  auto generated = testing::run_sync(core_generate_text(model, std::string("hi"), {}));
  ASSERT_TRUE(generated.ok());
  // Drains the stream until next() reports the end, so the stream's finish is reached before the
  // records are read.
  const bool streamed = testing::run_sync([&]() -> boost::asio::awaitable<bool> {
    auto opened = co_await core_stream_text(model, std::string("stream"), {});
    if (!opened.ok()) co_return false;
    while (co_await opened->stream->next()) {
    }
    co_return true;
  }());
  // Cleared before any assertion, so a failing check cannot leave the ring recording later tests.
  set_global_recorder(nullptr);
  ASSERT_TRUE(streamed);
  const auto recs = ring->recordings();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    EXPECT_TRUE(rec.complete);
    EXPECT_TRUE(rec.transport_closed);
    // Replay never reaches the transport, so each record has no exchanges yet is complete and
    // closed.
    EXPECT_TRUE(rec.exchanges.empty());
    EXPECT_EQ(rec.outcome.status, core::OutcomeStatus::Success);
    EXPECT_EQ(rec.provider.provider, "p");
  }
  // Nothing is left waiting for a later event, so no placeholder would be written.
  EXPECT_EQ(ring->in_flight(), 0u);
}

}  // namespace
}  // namespace welko::engine
