/*
 * Exercises the in-memory ring that collects recordings: calls are opened with begin_call, filled
 * through per-call operations keyed by call id, and moved into the ring of finished records once
 * final. The helpers begin and whole_call replay the order the engine uses, so each test starts
 * from realistic state. The tests cover capacity checks, dropping the oldest finished record when
 * the ring is full, forcing the oldest open call out when too many are in flight, both arrival
 * orders of a streamed response, explicit flushing, and redaction of secrets.
 */
#include "engine/recording/ring_recorder.hpp"

#include <gtest/gtest.h>

#include "core/records/call_options.hpp"
#include "core/records/content_part.hpp"

namespace welko::engine {
namespace {

core::CallOptions options_with_prompt(std::string text) {
  core::CallOptions o;
  core::LanguageModelPromptMessage m;
  m.content.push_back(core::ContentPart(core::ContentPart::Text{std::move(text), std::nullopt}));
  o.prompt.push_back(std::move(m));
  return o;
}

// A finished outcome shared by the tests; error and usage stay empty.
const core::OutcomeRecord kSuccess{core::OutcomeStatus::Success, "stop", {}, {}};

// The engine's opening sequence of a call.
void begin(RingRecorder& ring, const std::string& id) {
  // The prompt text is the id itself, so every call's input is non-empty and the call can become
  // final.
  ring.begin_call(id, options_with_prompt(id), "p", "m");
  ring.set_provider_record(id, minimal_provider_record("p", "m"));
  ring.close_transport(id);
}

// A whole call: begun, one finalized exchange, finished.
void whole_call(RingRecorder& ring, const std::string& id) {
  begin(ring, id);
  core::HttpExchange e;
  // The exchange keeps its default finalized flag, which counts as finalized: the call lands in
  // the ring right after finish_call.
  e.response = core::ResponseRecord{200, {}, "{}", std::nullopt, std::nullopt};
  ring.record_exchange(id, e);
  ring.finish_call(id, kSuccess);
}

std::vector<std::string> ids(const RingRecorder& ring) {
  std::vector<std::string> out;
  for (const auto& r : ring.recordings()) out.push_back(r.call_id);
  return out;
}

TEST(RingRecorder, CapacityChecks) {
  // Zero is rejected with a fixed message and the largest 64-bit value with InvalidArgument, while
  // 2^40 is accepted and still records a call; a default-built ring holds 2048.
  EXPECT_EQ(make_ring_recorder(0).error().message(), "init_recording_ring: cap must be > 0");
  auto huge = make_ring_recorder(~std::uint64_t{0});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), core::ErrorKind::InvalidArgument);
  // Storage is reserved lazily: a capacity of many millions costs nothing up front.
  auto big = make_ring_recorder(std::uint64_t{1} << 40);
  ASSERT_TRUE(big.ok());
  whole_call(*big.value(), "a");
  EXPECT_EQ(ids(*big.value()), std::vector<std::string>{"a"});
  EXPECT_EQ(RingRecorder().capacity(), 2048u);
}

TEST(RingRecorder, FullFifoDropsTheOldest) {
  RingRecorder ring(1);
  whole_call(ring, "a");
  whole_call(ring, "b");
  EXPECT_EQ(ids(ring), std::vector<std::string>{"b"});
  EXPECT_EQ(ring.dropped(), 1u);
  const Recording r = ring.recordings().front();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.outcome.status, core::OutcomeStatus::Success);
  EXPECT_EQ(r.exchanges.size(), 1u);
}

TEST(RingRecorder, InFlightLimitForcesTheOldest) {
  // Four open calls are allowed; the fifth forces the oldest, a, into the ring as Incomplete and
  // not complete, which leaves four calls still open.
  RingRecorder ring(2);  // limit 4
  for (const char* id : {"a", "b", "c", "d"}) begin(ring, id);
  EXPECT_EQ(ring.in_flight(), 4u);
  EXPECT_EQ(ring.forced(), 0u);
  begin(ring, "e");
  EXPECT_EQ(ring.forced(), 1u);
  ASSERT_EQ(ids(ring), std::vector<std::string>{"a"});
  const Recording r = ring.recordings().front();
  EXPECT_EQ(r.outcome.status, core::OutcomeStatus::Incomplete);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(ring.in_flight(), 4u);
}

TEST(RingRecorder, StreamedCallIsFinalOnceBothEndsArrived) {
  // The body side (stream completion plus a transport close) and the tap side (outcome plus a
  // transport close) may arrive in either order; the record must stay out of the ring until both
  // have arrived, and whichever close comes second must not open a new entry.
  for (bool outcome_first : {true, false}) {
    SCOPED_TRACE(outcome_first);
    RingRecorder ring(4);
    begin(ring, "s");
    core::HttpExchange head;
    head.finalized = false;
    ring.record_exchange("s", head);
    const auto body = [&] {
      ring.finish_stream_exchange("s", 0, core::ResponseRecord{200, {}, "data: x", 2, 5},
                                  std::nullopt);
      ring.close_transport("s");
    };
    const auto tap = [&] {
      ring.finish_call("s", kSuccess);
      ring.close_transport("s");
    };
    if (outcome_first) {
      tap();
      EXPECT_TRUE(ring.recordings().empty());
      body();
    } else {
      body();
      EXPECT_TRUE(ring.recordings().empty());
      tap();
    }
    ASSERT_EQ(ids(ring), std::vector<std::string>{"s"});
    EXPECT_EQ(ring.recordings().front().exchanges.front().response->body, "data: x");
    // The late close_transport left no placeholder behind.
    EXPECT_EQ(ring.in_flight(), 0u);
  }
}

// A call that has only begun is not final, so flush leaves it open. For late, the outcome and the
// close come before begin_call, whose prompt makes the record final without moving it; only
// flush_result moves it, leaving pending as the one in-flight call.
TEST(RingRecorder, FlushMovesOnlyFinalRecords) {
  RingRecorder ring(4);
  begin(ring, "pending");
  ring.flush();
  EXPECT_TRUE(ring.recordings().empty());
  // Final through an operation without a final check of its own.
  ring.finish_call("late", kSuccess);
  ring.close_transport("late");
  ring.begin_call("late", options_with_prompt("x"), "p", "m");
  EXPECT_TRUE(ring.recordings().empty());
  ASSERT_TRUE(ring.flush_result().ok());
  EXPECT_EQ(ids(ring), std::vector<std::string>{"late"});
  EXPECT_EQ(ring.in_flight(), 1u);
}

// Secrets must not reach the written line: the Authorization header value becomes [REDACTED] while
// other headers pass through, and the api_key nested under a provider name must vanish, since no
// "sk" may appear anywhere.
TEST(RingRecorder, ProviderRecordAndOptionsAreRedacted) {
  RingRecorder ring(1);
  core::CallOptions o = options_with_prompt("x");
  o.headers = core::HeaderMap{{"Authorization", "Bearer sk-secret"}, {"X-Trace", "t"}};
  ring.begin_call("c", o, "p", "m");
  core::ProviderRecord p = minimal_provider_record("p", "m");
  p.provider_options = boost::json::object{{"openai", boost::json::object{{"api_key", "sk"}}}};
  ring.set_provider_record("c", p);
  ring.close_transport("c");
  ring.finish_call("c", kSuccess);
  ASSERT_EQ(ring.recordings().size(), 1u);
  const std::string line = write_recording_line(ring.recordings().front());
  EXPECT_EQ(line.find("sk"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("headers":{"Authorization":"[REDACTED]","X-Trace":"t"})"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace welko::engine
