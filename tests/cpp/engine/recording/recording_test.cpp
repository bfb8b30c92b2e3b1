/*
 * Checks the recording record: its one-line compact JSON form, the reader that parses that line
 * back, the timestamp text, and the helpers that fill a record in the order a call goes through
 * (placeholder, begin, exchanges, outcome, transport close). sample() builds one fully populated
 * record that the writer and round-trip tests share. The finality tests apply helpers one after
 * another to a single record and check is_final after each step, so their order matters. The
 * reader tests feed hand-written lines and compare only the start of each error message.
 */
#include "engine/recording/recording.hpp"

#include <gtest/gtest.h>

#include "core/records/content_part.hpp"
#include "support/json_text.hpp"

namespace welko::engine {
namespace {

// Builds a message with one text part and no provider options; the role is left at its default,
// which the writer test expects to come out as "user".
core::LanguageModelPromptMessage user(std::string text) {
  core::LanguageModelPromptMessage m;
  m.content.push_back(core::ContentPart(core::ContentPart::Text{std::move(text), std::nullopt}));
  return m;
}

// Starts from a placeholder and fills every section once, including one exchange with a redacted
// header and a finished response, so the writer can be compared against a fixed string; complete
// stays false because emit_final is never called here.
Recording sample() {
  Recording r = recording_placeholder("call-1-0");
  r.recorded_at = "2026-01-02T03:04:05.006Z";
  r.input.prompt.push_back(user("hi"));
  r.input.options = test::json(R"({"prompt":[],"temperature":0.5})");
  r.provider = minimal_provider_record("openai.chat", "gpt-4o");
  core::HttpExchange e;
  e.attempt = 0;
  e.request = core::HttpRecord{"post", "http://h/v1", {{"authorization", "[REDACTED]"}}, "{}"};
  e.response = core::ResponseRecord{
      200, {{"content-type", "application/json"}}, "{\"a\":1}", std::nullopt, std::nullopt};
  e.timing = core::TimingRecord{12, std::nullopt};
  r.exchanges.push_back(e);
  r.outcome.status = core::OutcomeStatus::Success;
  r.outcome.finish_reason = "stop";
  r.transport_closed = true;
  return r;
}

// Members must come out in declaration order with no whitespace, and absent optionals are written
// as null rather than left out; session_id and step are the exception and are omitted until a
// session is applied.
TEST(Recording, LineIsExactCompactJsonInRecordOrder) {
  EXPECT_EQ(
      write_recording_line(sample()),
      R"({"schema":1,"call_id":"call-1-0","recorded_at":"2026-01-02T03:04:05.006Z",)"
      R"("input":{"prompt":[{"role":"user","content":[{"type":"text","text":"hi"}],)"
      R"("provider_options":null}],"options":{"prompt":[],"temperature":0.5}},)"
      R"("provider":{"provider":"openai.chat","model_id":"gpt-4o","base_url":null,)"
      R"("api_key_source":"unknown","profile":null,"provider_options":null},)"
      R"("exchanges":[{"attempt":0,"request":{"method":"post","url":"http://h/v1",)"
      R"("headers":[["authorization","[REDACTED]"]],"body":"{}"},"response":{"status":200,)"
      R"("headers":[["content-type","application/json"]],"body":"{\"a\":1}","stream_chunks":null},)"
      R"("timing":{"latency_ms":12,"ttfb_ms":null},"error":null,"finalized":true}],)"
      R"("outcome":{"status":"success","finish_reason":"stop","error":null,"usage":null},)"
      R"("complete":false,"transport_closed":true})");
  Recording with_session = sample();
  // Applying a session adds its two members at the very end of the line, after transport_closed.
  apply_session(with_session, "s-1", 3);
  const std::string line = write_recording_line(with_session);
  EXPECT_TRUE(line.ends_with(R"("transport_closed":true,"session_id":"s-1","step":3})")) << line;
}

TEST(Recording, LineReadsBackToTheSameRecord) {
  Recording r = sample();
  apply_session(r, "s", 2);
  // The round trip is judged by writing the parsed record again, so any member the reader drops or
  // fills with a different default changes the second line.
  auto back = read_recording(write_recording_line(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(write_recording_line(back.value()), write_recording_line(r));
}

TEST(Recording, RecordedAtText) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // Nanoseconds are cut down to whole milliseconds, not rounded: 1,999,999 ns gives .001 and a
  // count ending in 123,999,999 gives .123; a negative count is clamped to zero.
  static const Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-5, "1970-01-01T00:00:00.000Z"},  // a clock before the epoch gives the epoch
      {1'999'999, "1970-01-01T00:00:00.001Z"},
      {951'782'400'123'999'999, "2000-02-29T00:00:00.123Z"},
      {1'767'225'599'999'000'000, "2025-12-31T23:59:59.999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(recorded_at_text(c.ns), c.text);
  }
}

// With the outcome already success and the transport closed, only the empty prompt keeps the
// placeholder from being final; apply_begin supplies a prompt, then an unfinalized exchange blocks
// finality again until complete_stream_exchange finishes attempt 1.
TEST(Recording, FinalRule) {
  Recording r = recording_placeholder("c");
  apply_transport_closed(r);
  apply_outcome(r, core::OutcomeRecord{core::OutcomeStatus::Success, {}, {}, {}});
  EXPECT_FALSE(is_final(r)) << "a placeholder (empty prompt) is never final";
  apply_begin(r, InputRecord{{user("x")}, nullptr}, minimal_provider_record("p", "m"));
  EXPECT_TRUE(is_final(r)) << "no exchanges, success, transport closed";
  core::HttpExchange open;
  open.attempt = 1;
  open.finalized = false;
  merge_exchange(r, open);
  EXPECT_FALSE(is_final(r));
  // The body only arrives with the stream completion, which also lets the exchange count as
  // finalized.
  complete_stream_exchange(r, 1, core::ResponseRecord{200, {}, "body", 3, 7}, std::nullopt);
  EXPECT_TRUE(is_final(r));
  EXPECT_EQ(r.exchanges[0].response->body, "body");
}

// emit_forced turns a still-pending outcome into Incomplete but keeps an outcome already set,
// Cancelled here; neither call to emit_forced marks the record complete, only emit_final does.
TEST(Recording, ForcedAndFinalEmission) {
  Recording r = recording_placeholder("c");
  emit_forced(r);
  EXPECT_EQ(r.outcome.status, core::OutcomeStatus::Incomplete);
  EXPECT_FALSE(r.complete);
  Recording s = recording_placeholder("c");
  apply_outcome(s, core::OutcomeRecord{core::OutcomeStatus::Cancelled, {}, {}, {}});
  emit_forced(s);
  EXPECT_EQ(s.outcome.status, core::OutcomeStatus::Cancelled);
  emit_final(s);
  EXPECT_TRUE(s.complete);
}

// Two reports with the same attempt number fold into one exchange: finalized only moves from false
// to true, an error missing from the later report keeps the earlier one, and fields present in the
// later report (response, latency) replace earlier values.
TEST(Recording, MergeJoinsReportsOfOneAttempt) {
  Recording r = recording_placeholder("c");
  core::HttpExchange a;
  a.attempt = 2;
  a.finalized = true;
  a.error = "boom";
  merge_exchange(r, a);
  core::HttpExchange b;
  b.attempt = 2;
  b.finalized = false;  // never sets finalized back
  b.timing.latency_ms = 9;
  b.response = core::ResponseRecord{500, {}, std::nullopt, std::nullopt, std::nullopt};
  merge_exchange(r, b);
  ASSERT_EQ(r.exchanges.size(), 1u);
  EXPECT_TRUE(r.exchanges[0].finalized);
  EXPECT_EQ(r.exchanges[0].error, "boom");  // kept: the later report had none
  EXPECT_EQ(r.exchanges[0].response->status, 500);
  EXPECT_EQ(r.exchanges[0].timing.latency_ms, 9u);
}

// Completion applies only when exactly one exchange carries the attempt number; with no copy or
// two copies the record must stay unchanged, checked by comparing the written lines before and
// after.
TEST(Recording, StreamCompletionNeedsExactlyOneMatchingAttempt) {
  core::HttpExchange open;
  open.attempt = 0;
  open.finalized = false;
  for (int copies : {0, 2}) {
    SCOPED_TRACE(copies);
    Recording r = recording_placeholder("c");
    for (int i = 0; i < copies; ++i) r.exchanges.push_back(open);
    const std::string before = write_recording_line(r);
    complete_stream_exchange(r, 0, core::ResponseRecord{200, {}, "x", 1, 1}, "err");
    EXPECT_EQ(write_recording_line(r), before);
  }
}

// A provider record set before begin, with its base URL and key source, is kept over the minimal
// one apply_begin passes, while the prompt from begin is still stored.
TEST(Recording, BeginKeepsAnEarlierProviderRecord) {
  Recording r = recording_placeholder("c");
  core::ProviderRecord full = minimal_provider_record("openai.chat", "gpt");
  full.api_key_source = "env:OPENAI_API_KEY";
  full.base_url = "https://x";
  apply_provider(r, full);
  apply_begin(r, InputRecord{{user("x")}, nullptr}, minimal_provider_record("openai.chat", "gpt"));
  EXPECT_EQ(r.provider, full);
  EXPECT_EQ(r.input.prompt.size(), 1u);
}

// The reader accepts other schema numbers and ignores unknown members at any level; missing
// complete and transport_closed read as false, a missing finalized reads as true, a status given
// as an object reads as Error, and a missing session_id stays empty.
TEST(Recording, ReaderDefaultsAndUnknownMembers) {
  const std::string line =
      R"({"schema":7,"call_id":"c","recorded_at":"t","extra":{"x":1},)"
      R"("input":{"prompt":[],"options":null,"more":1},)"
      R"("provider":{"provider":"p","model_id":"m","api_key_source":"unknown"},)"
      R"("exchanges":[{"attempt":0,"request":{"method":"post","url":"u","headers":[]},)"
      R"("timing":{"latency_ms":1}}],"outcome":{"status":{"error":null}}})";
  auto r = read_recording(line);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().schema, 7u);
  EXPECT_FALSE(r.value().complete);
  EXPECT_FALSE(r.value().transport_closed);
  ASSERT_EQ(r.value().exchanges.size(), 1u);
  EXPECT_TRUE(r.value().exchanges[0].finalized);
  EXPECT_EQ(r.value().outcome.status, core::OutcomeStatus::Error);
  EXPECT_FALSE(r.value().session_id.has_value());
}

// head is a valid record up to exchanges, so each case only varies the outcome or a trailing
// member. Arrays are read by position, so a short array reports how many elements the type needs:
// 11 for the record, 4 for the outcome. step must fit an unsigned 32-bit value, so -1 and 2^32 are
// both rejected.
TEST(Recording, ReaderErrors) {
  const std::string head = R"({"schema":1,"call_id":"c","recorded_at":"t",)"
                           R"("input":{"prompt":[],"options":null},)"
                           R"("provider":{"provider":"p","model_id":"m","api_key_source":"u"},)"
                           R"("exchanges":[],)";
  struct Case {
    std::string text;
    const char* message_start;
  };
  const Case kCases[] = {
      {R"({"schema":1})", "missing field `call_id`"},
      {head + R"("outcome":{"status":"done"}})",
       "unknown variant `done`, expected one of `pending`, `success`, `error`, `incomplete`, "
       "`cancelled`"},
      {head + R"("outcome":{"status":"error"},"complete":null})",
       "invalid type: null, expected a boolean"},
      {head + R"("outcome":{"status":"error"},"step":-1})", "invalid value: integer `-1`"},
      {head + R"("outcome":{"status":"error"},"step":4294967296})", "invalid value: integer"},
      {R"({"schema":1,"schema":1})", "duplicate field `schema`"},
      {R"(["x"])", "invalid type: string \"x\", expected u32"},
      {R"([1,"c","t"])", "invalid length 3, expected struct Recording with 11 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct Recording"},
      {head + R"("outcome":[])", "invalid length 0, expected struct OutcomeRecord with 4 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = read_recording(c.text);
    ASSERT_FALSE(r.ok());
    // Only the start of each message is compared, so text after it may vary.
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
  }
}

}  // namespace
}  // namespace welko::engine
