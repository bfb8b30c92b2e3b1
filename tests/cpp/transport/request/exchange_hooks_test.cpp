/*
 * Checks the recording hooks on the request path. http_record_from_request builds a redacted,
 * size-capped record of an outgoing request. report_exchange and mark_transport_closed reach the
 * recorder only while a RecordingContext is set. record_body_text finishes a captured stream body.
 * FakeRecorder keeps every event so the tests can read back what was reported.
 */
#include "transport/request/exchange_hooks.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/text/utf8.hpp"
#include "support/fake_recorder.hpp"
#include "transport/request/exchange_text.hpp"

namespace welko::transport {
namespace {

using welko::testing::FakeRecorder;

// A POST with two credential headers and a recording context pointing at rec; each test sets the
// body itself.
HttpRequest recorded_request(std::shared_ptr<FakeRecorder> rec) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = "https://api.example/v1/chat?x=1";
  r.headers = {
      {"Authorization", "Bearer sk-secret"}, {"x-api-key", "k"}, {"Accept", "text/event-stream"}};
  r.recording = core::RecordingContext{"call-1", rec};
  return r;
}

TEST(ExchangeHooks, RequestRecordRedactsAndCaps) {
  auto rec = std::make_shared<FakeRecorder>();
  HttpRequest r = recorded_request(rec);
  // "é" (2 bytes) straddles the 1 MiB limit: the record must end before it.
  std::string big(kRecordedBodyLimit - 8, 'a');
  big += "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  r.body = JsonBody{boost::json::value(big)};
  // The JSON body is serialised before it is capped, so the record starts with the string's
  // opening quote.
  const core::HttpRecord h = http_record_from_request(r);
  // The method is recorded in lower case, and the URL is kept whole, query included.
  EXPECT_EQ(h.method, "post");
  EXPECT_EQ(h.url, "https://api.example/v1/chat?x=1");
  // Only the values of credential headers are replaced; names and order stay as sent.
  EXPECT_EQ(h.headers, (core::RecordedHeaders{{"Authorization", "[REDACTED]"},
                                              {"x-api-key", "[REDACTED]"},
                                              {"Accept", "text/event-stream"}}));
  ASSERT_TRUE(h.body);
  EXPECT_LE(h.body->size(), kRecordedBodyLimit);
  EXPECT_EQ(h.body->size(),
            kRecordedBodyLimit - 1);  // '"' + 1048568 'a' + 3 whole "é", cut mid-4th
  EXPECT_FALSE(core::check_utf8(*h.body).has_value());

  // Byte bodies are recorded as text: the stray 0xFF byte is replaced rather than dropped, and its
  // neighbours are untouched.
  r.body = BytesBody{std::string("a\xFF"
                                 "b"),
                     "application/octet-stream"};
  EXPECT_EQ(http_record_from_request(r).body, std::optional<std::string>("a\xEF\xBF\xBD"
                                                                         "b"));
  // Neither an EmptyBody nor a zero-length byte body produces a recorded body.
  r.body = EmptyBody{};
  EXPECT_EQ(http_record_from_request(r).body, std::nullopt);
  r.body = BytesBody{"", "text/plain"};
  EXPECT_EQ(http_record_from_request(r).body, std::nullopt);
}

TEST(ExchangeHooks, ReportsOnlyWhenRecording) {
  auto rec = std::make_shared<FakeRecorder>();
  HttpRequest r = recorded_request(rec);
  // Attempt 1, latency 42 and an empty 503 response. No time-to-first-byte is given, so it stays
  // nullopt.
  report_exchange(r, 1, 42, "API call error: HTTP 503", response_record_new(503, {}, ""));
  mark_transport_closed(r);
  ASSERT_EQ(rec->exchanges().size(), 1u);
  const auto e = rec->exchanges()[0];
  EXPECT_EQ(e.attempt, 1u);
  EXPECT_EQ(e.timing.latency_ms, 42u);
  EXPECT_EQ(e.timing.ttfb_ms, std::nullopt);
  EXPECT_EQ(e.error, std::optional<std::string>("API call error: HTTP 503"));
  EXPECT_TRUE(e.finalized);
  ASSERT_TRUE(e.response);
  EXPECT_EQ(e.response->body, std::nullopt);  // an empty error body is recorded as none
  EXPECT_EQ(rec->closes(), 1u);

  // With recording reset, the second report and close add nothing, so only the two events from the
  // first round remain.
  r.recording.reset();
  report_exchange(r, 2, 1, "x", std::nullopt);
  mark_transport_closed(r);
  EXPECT_EQ(rec->events().size(), 2u);
}

TEST(ExchangeHooks, StreamBodyText) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> want_body;  // checked when `tail` is empty
    std::string tail;                      // else: the recorded body ends with this
  };
  // One byte under the limit, so the three-byte character in the next chunk is what crosses it.
  const std::string mib_less_one(kRecordedBodyLimit - 1, 'x');
  const std::vector<Case> cases = {
      {"fits", {"data: a\n\n", "data: b\n\n"}, std::string("data: a\n\ndata: b\n\n"), ""},
      {"nothing captured", {}, std::nullopt, ""},
      // The euro sign (3 bytes) is cut after its first byte: no U+FFFD before the marker.
      {"cut inside a character",
       {mib_less_one, "\xE2\x82\xAC", std::string(3 << 20, 'y')},
       std::nullopt,
       "xxx\xE2\x80\xA6(truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<FakeRecorder>();
    StreamCapture cap;
    cap.recording = core::RecordingContext{"call-9", rec};
    cap.attempt = 1;
    cap.status = 200;
    for (const auto& ch : c.chunks) {
      // The chunk count is kept by the caller, apart from the appended bytes, and is reported as
      // stream_chunks.
      ++cap.chunks;
      cap.append(ch);
    }
    // Finishes the stream with the given error text and then closes, giving exactly two events:
    // FinishStream, then Close.
    record_body_text(cap, std::string("abandoned"));
    const auto ev = rec->events();
    ASSERT_EQ(ev.size(), 2u);
    const auto& fin = std::get<FakeRecorder::FinishStream>(ev[0]);
    EXPECT_EQ(fin.attempt, 1u);
    EXPECT_EQ(fin.error, std::optional<std::string>("abandoned"));
    EXPECT_EQ(fin.response.stream_chunks, c.chunks.size());
    if (c.tail.empty()) {
      EXPECT_EQ(fin.response.body, c.want_body);
    } else {
      ASSERT_TRUE(fin.response.body);
      // The kept body is kRecordedBodyLimit - 1 bytes of 'x' plus the marker. tail also holds
      // three of those 'x's, hence the minus 3.
      EXPECT_EQ(fin.response.body->size(), kRecordedBodyLimit - 1 + c.tail.size() - 3);
      EXPECT_TRUE(fin.response.body->ends_with(c.tail));
    }
    EXPECT_TRUE(std::holds_alternative<FakeRecorder::Close>(ev[1]));
  }
}

}  // namespace
}  // namespace welko::transport
