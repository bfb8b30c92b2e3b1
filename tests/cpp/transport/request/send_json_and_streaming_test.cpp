// The request routine end to end against the scripted mock server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "core/log/logging.hpp"
#include "core/runtime/drive_pauses.hpp"
#include "support/fake_recorder.hpp"
#include "support/mock_server.hpp"
#include "transport/request/exchange_text.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"
#include "transport/stream/fake_chunk_stream.hpp"

namespace welko::transport {
namespace {

using namespace std::chrono_literals;
using welko::testing::FakeRecorder;
using welko::testing::MockServer;
using Clock = std::chrono::steady_clock;

// Draws 0 and remembers the bound it was asked for: tests see the exact bound without waiting.
std::atomic<std::uint64_t> g_last_bound{0};
std::uint64_t zero_draw(std::uint64_t bound) {
  g_last_bound = bound;
  return 0;
}
// Draws the longest wait: a test that acts during a backoff wait has it whole, never a wait that
// the random draw made shorter than the test's own steps.
std::uint64_t longest_draw(std::uint64_t bound) { return bound - 1; }

// Arguments go into RetryConfig in the order initial delay, retry count, multiplier. max counts
// retries, so retries(2, ...) allows three attempts.
RetryConfig retries(std::uint32_t max, std::chrono::milliseconds initial, std::uint32_t mult = 2) {
  return RetryConfig{initial, max, mult};
}

// A bare GET with no headers, body or recording, sent to the mock server's base URL plus the path.
HttpRequest get(const MockServer& srv, std::string path = "/v1/x") {
  HttpRequest r;
  r.method = HttpMethod::Get;
  r.url = srv.url() + path;
  return r;
}

// The Authorization header is there so records can show it redacted. The body serialises to
// {"model":"m"}. A recorder, when given, receives the exchanges under the call id "call-1".
HttpRequest post_json(const MockServer& srv, std::shared_ptr<FakeRecorder> rec = nullptr) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = srv.url() + "/v1/chat/completions";
  r.headers = {{"Authorization", "Bearer sk-test"}, {"x-trace", "t1"}};
  boost::json::object body;
  body["model"] = "m";
  r.body = JsonBody{body};
  if (rec) r.recording = core::RecordingContext{"call-1", rec};
  return r;
}

// Returns the field's captured text, or "<missing>", so a comparison fails visibly instead of
// throwing.
std::string field(const core::CapturedLogEvent& e, std::string_view name) {
  for (const auto& [n, v] : e.fields) {
    if (n == name) return v;
  }
  return "<missing>";
}

// Collects copies of the captured events with the given message, in capture order.
std::vector<core::CapturedLogEvent> events_named(const core::ScopedLogCapture& cap,
                                                 std::string_view msg) {
  std::vector<core::CapturedLogEvent> out;
  for (auto& e : cap.events()) {
    if (e.message == msg) out.push_back(e);
  }
  return out;
}

// Fires `abort` from another thread once the server has seen `requests` requests.
std::thread cancel_after_requests(MockServer& srv, core::AbortSignal abort, int requests,
                                  std::chrono::milliseconds extra = 50ms) {
  // Blocks the calling thread until the server has counted the requests, so callers run this on a
  // helper thread while the routine runs on their own. The returned thread holds the signal by
  // value and must be joined.
  srv.wait_requests(requests);
  return std::thread([abort, extra] {
    std::this_thread::sleep_for(extra);
    abort.cancel();
  });
}

TEST(RequestRoutine, ThreeServerErrorsGiveThreeAttemptsTwoRetriesOneFailure) {
  MockServer srv;
  // The same 503 reply is queued three times, once for each attempt that two retries allow.
  srv.enqueue(
      R"({"status":503,"body":"{\"error\":{\"message\":\"busy\",\"type\":\"overloaded\"}}"})", 3);
  core::ScopedLogCapture cap("welko_provider_utils=trace");
  auto rec = std::make_shared<FakeRecorder>();
  // The 20 ms backoff doubles with the default multiplier, so the first drawn delay lies below 20
  // ms and the second below 40 ms.
  auto r = testing::run_coro(send_json(post_json(srv, rec), retries(2, 20ms), kOpenAiErrorPaths));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().api(), nullptr);
  EXPECT_EQ(r.error().api()->status_code, 503);
  EXPECT_EQ(r.error().api()->message, "busy");
  EXPECT_EQ(r.error().api()->provider_code, std::optional<std::string>("overloaded"));
  EXPECT_EQ(srv.requests().size(), 3u);

  const auto retry = events_named(cap, "retry");
  ASSERT_EQ(retry.size(), 2u);
  EXPECT_EQ(field(retry[0], "attempt"), "1");
  EXPECT_EQ(field(retry[1], "attempt"), "2");
  EXPECT_LT(std::stoull(field(retry[0], "delay_ms")), 20u);
  EXPECT_LT(std::stoull(field(retry[1], "delay_ms")), 40u);
  EXPECT_EQ(field(retry[0], "status"), "503");
  const auto failed = events_named(cap, "failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "attempts"), "3");
  EXPECT_EQ(field(failed[0], "status"), "503");
  // The reason field is logged as a quoted string.
  EXPECT_EQ(field(failed[0], "reason"), "\"api_call\"");
  EXPECT_EQ(events_named(cap, "request").size(), 3u);

  // Each attempt is its own finalised exchange, numbered from 0. The Authorization value is
  // redacted, and the error text is built from the status and the body's message.
  const auto ex = rec->exchanges();
  ASSERT_EQ(ex.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ex[i].attempt, i);
    EXPECT_TRUE(ex[i].finalized);
    EXPECT_EQ(ex[i].request.headers,
              (core::RecordedHeaders{{"Authorization", "[REDACTED]"}, {"x-trace", "t1"}}));
    EXPECT_EQ(ex[i].request.body, std::optional<std::string>(R"({"model":"m"})"));
    ASSERT_TRUE(ex[i].response);
    EXPECT_EQ(ex[i].response->status, 503);
    EXPECT_EQ(ex[i].error, std::optional<std::string>("API call error: HTTP 503: busy"));
  }
  EXPECT_EQ(rec->closes(), 0u);  // an error of the attempt loop closes nothing
}

TEST(RequestRoutine, ServerErrorThenSuccess) {
  MockServer srv;
  // The first attempt gets the 500 and the retry gets the 200, since queued replies are served in
  // order.
  srv.enqueue(R"({"status":500,"body":"oops"})");
  srv.enqueue(
      R"({"status":200,"headers":[["Set-Cookie","a=1"],["X-Request-Id","r1"]],"body":"{\"ok\":true}"})");
  auto rec = std::make_shared<FakeRecorder>();
  auto r = testing::run_coro(send_json(post_json(srv, rec), retries(2, 1ms), kOpenAiErrorPaths));
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // Header names are looked up in lower case, though the server sent X-Request-Id.
  EXPECT_EQ(r->headers.at("x-request-id"), "r1");
  const auto ex = rec->exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].attempt, 0u);
  EXPECT_EQ(ex[0].response->body, std::optional<std::string>("oops"));
  EXPECT_EQ(ex[1].attempt, 1u);
  EXPECT_EQ(ex[1].error, std::nullopt);
  EXPECT_EQ(ex[1].response->body, std::optional<std::string>(R"({"ok":true})"));
  // In the record of the successful attempt, the Set-Cookie value must appear only as
  // "[REDACTED]".
  bool cookie_redacted = false;
  for (const auto& [n, v] : ex[1].response->headers) {
    if (n == "set-cookie") cookie_redacted = v == "[REDACTED]";
  }
  EXPECT_TRUE(cookie_redacted);
  // A call that ends in success closes the recording once, unlike the failed call above.
  EXPECT_EQ(rec->closes(), 1u);
}

TEST(RequestRoutine, SuccessBodiesComeBackWholeAndAreRecordedCut) {
  MockServer srv;
  // 2 MiB: ASCII up to one byte before the 1 MiB edge, a 2-byte character across it, an invalid
  // byte later on. The caller gets every byte; the record keeps whole characters within 1 MiB.
  std::string body(kRecordedBodyLimit - 1, 'a');
  // The two-byte character starts one byte before kRecordedBodyLimit and ends at it.
  body += "\xC3\xA9";
  body += std::string(1000, 'b') + "\xFF";
  // 2 << 20 is 2097152 bytes, filled with 'c' after the invalid byte.
  body.resize(2 << 20, 'c');
  std::string b64;
  {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64: every three bytes become four characters, and a short last group is padded with '='.
    // 2097152 bytes leave 2 after whole groups of three, so the text ends in one '='.
    for (std::size_t i = 0; i < body.size(); i += 3) {
      const std::uint32_t n =
          (static_cast<unsigned char>(body[i]) << 16) |
          (i + 1 < body.size() ? static_cast<unsigned char>(body[i + 1]) << 8 : 0) |
          (i + 2 < body.size() ? static_cast<unsigned char>(body[i + 2]) : 0);
      b64 += k[(n >> 18) & 63];
      b64 += k[(n >> 12) & 63];
      b64 += i + 1 < body.size() ? k[(n >> 6) & 63] : '=';
      b64 += i + 2 < body.size() ? k[n & 63] : '=';
    }
  }
  // The body reaches the mock server as base64, so its invalid byte survives the JSON script.
  srv.enqueue(R"({"status":200,"body_b64":")" + b64 + R"("})");
  srv.enqueue(R"({"status":204})");
  // The two queued replies are consumed in order: the first pass gets the 2 MiB body, the second
  // the 204.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty body" : "2 MiB body");
    auto rec = std::make_shared<FakeRecorder>();
    auto r = testing::run_coro(send_json(post_json(srv, rec), retries(0, 1ms), kOpenAiErrorPaths));
    ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
    EXPECT_EQ(r->body, empty ? std::string() : body);
    const auto ex = rec->exchanges();
    ASSERT_EQ(ex.size(), 1u);
    ASSERT_TRUE(ex[0].response && ex[0].response->body);
    if (empty) {
      EXPECT_EQ(*ex[0].response->body, "");  // a successful empty body is recorded as ""
    } else {
      // The two-byte character would end past the limit, so the record stops before it, at
      // kRecordedBodyLimit - 1 bytes.
      EXPECT_EQ(*ex[0].response->body, body.substr(0, kRecordedBodyLimit - 1));
    }
    EXPECT_EQ(rec->closes(), 1u);
  }
}

TEST(RequestRoutine, RetryAfterBoundsTheDrawOnlyOn429) {
  struct Case {
    const char* name;
    int status;
    const char* headers;
    std::chrono::milliseconds initial;
    std::uint64_t want_bound;
  };
  // Each row pairs an error reply with a retry that succeeds. With one retry allowed, exactly one
  // wait is drawn, and zero_draw stores its bound. That bound is the hint where the hint is used
  // and the initial backoff otherwise, and a 503 never uses the hint.
  static const Case kCases[] = {
      {"retry-after-ms below the cap", 429, R"([["retry-after-ms","1500"]])", 2000ms, 1500},
      {"retry-after 120 s is neither below the cap nor the backoff", 429,
       R"([["retry-after","120"]])", 2000ms, 2000},
      {"120 s below a larger backoff", 429, R"([["retry-after","120"]])", 200000ms, 120000},
      {"unreadable ms falls back to seconds", 429,
       R"([["retry-after-ms","soon"],["retry-after","2"]])", 10000ms, 2000},
      {"infinite ms falls back to seconds", 429,
       R"([["retry-after-ms","inf"],["retry-after","1"]])", 10000ms, 1000},
      {"a past date is ignored", 429, R"([["retry-after","Wed, 21 Oct 2015 07:28:00 GMT"]])",
       3000ms, 3000},
      {"503 ignores retry-after", 503, R"([["retry-after","1"]])", 5000ms, 5000},
  };
  MockServer srv;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    srv.enqueue(std::string(R"({"status":)") + std::to_string(c.status) + R"(,"headers":)" +
                c.headers + "}");
    srv.enqueue(R"({"status":200,"body":"{}"})");
    // Reset, so a bound left from the previous case cannot pass for this one.
    g_last_bound = 0;
    auto r =
        testing::run_coro(send_json(get(srv), retries(1, c.initial), kOpenAiErrorPaths, zero_draw));
    ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
    EXPECT_EQ(g_last_bound.load(), c.want_bound);
  }
}

TEST(RequestRoutine, ClientErrorIsNotRetried) {
  MockServer srv;
  srv.enqueue(
      R"({"status":400,"headers":[["x-request-id","req-400"]],"body":"{\"error\":{\"message\":\"bad\"}}"})");
  // Any extra request would be answered 200, so a count of one shows the 400 was not re-sent even
  // though three retries are allowed.
  srv.set_default(R"({"status":200})");
  core::ScopedLogCapture cap("welko_provider_utils=trace");
  auto r = testing::run_coro(send_json(get(srv), retries(3, 1ms), kOpenAiErrorPaths));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().api()->status_code, 400);
  EXPECT_FALSE(r.error().api()->is_retryable);
  EXPECT_EQ(r.error().api()->request_id, std::optional<std::string>("req-400"));
  EXPECT_EQ(srv.requests().size(), 1u);
  // A non-retryable error logs neither retry nor failed events.
  EXPECT_EQ(events_named(cap, "retry").size(), 0u);
  EXPECT_EQ(events_named(cap, "failed").size(), 0u);
}

TEST(RequestRoutine, RequestIdOfAnErrorResponse) {
  struct Case {
    const char* name;
    const char* headers;
    std::optional<std::string> want;
    // Rows without a fourth value use kOpenAiErrorPaths, under which the x-amzn-requestid header
    // is not read.
    ErrorBodyPaths paths = kOpenAiErrorPaths;
  };
  static const Case kCases[] = {
      {"x-request-id, any case", R"([["X-REQUEST-ID","a1"]])", "a1"},
      {"request-id only", R"([["Request-Id","b2"]])", "b2"},
      {"x-request-id wins", R"([["request-id","b2"],["x-request-id","a1"]])", "a1"},
      {"first of two values", R"([["x-request-id","a1"],["x-request-id","a2"]])", "a1"},
      // Not visible ASCII: no id, and no falling back to "request-id" either.
      {"byte above 126", R"([["x-request-id","ré"],["request-id","b2"]])", std::nullopt},
      {"none", "[]", std::nullopt},
      {"AWS id", R"([["X-Amzn-RequestId","c3"]])", "c3", kAwsErrorPaths},
      {"AWS id read for AWS services only", R"([["x-amzn-requestid","c3"]])", std::nullopt},
  };
  MockServer srv;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A 404 with retries(0) gives exactly one response, whose headers the error reports.
    srv.enqueue(std::string(R"({"status":404,"headers":)") + c.headers + "}");
    auto r = testing::run_coro(send_json(get(srv), retries(0, 1ms), c.paths));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().api(), nullptr);
    EXPECT_EQ(r.error().api()->request_id, c.want);
  }
}

TEST(RequestRoutine, AbortDuringBackoffEndsAtOnceAndSendsNothingMore) {
  MockServer srv;
  // Every request gets a 503, so without the abort the routine would wait and retry.
  srv.set_default(R"({"status":503})");
  core::AbortSignal abort;
  HttpRequest req = get(srv);
  req.abort = abort;
  std::thread canceller;
  // cancel_after_requests blocks until the first request arrives, so it runs on the waiter thread
  // while run_coro drives the routine here. canceller is assigned on that thread and joined only
  // after waiter.
  std::thread waiter([&] { canceller = cancel_after_requests(srv, abort, 1); });
  const auto t0 = std::chrono::steady_clock::now();
  core::ScopedLogCapture cap("welko_provider_utils=trace");
  // With longest_draw the first backoff wait takes its whole bound of just under 60 s, so
  // finishing far sooner shows the abort ended the wait.
  auto r = testing::run_coro(
      send_json(std::move(req), retries(3, 60s), kOpenAiErrorPaths, longest_draw));
  waiter.join();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // far below the 60 s wait bound
  // Gives time for a second request to arrive, had the routine sent one after the abort.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.requests().size(), 1u);
  // An abort is not logged as a failure.
  EXPECT_EQ(events_named(cap, "failed").size(), 0u);
}

// A routine cancelled through its caller's cancellation slot (a dropped stream, a deadline race of
// the caller's own) yields Aborted, not an exception: a cancellation check that awaited a coroutine
// would be answered by Asio, in a cancelled coroutine, by throwing operation_aborted.
TEST(RequestRoutine, CancelledByTheCallerYieldsAbortedNotAnException) {
  struct Case {
    const char* name;
    const char* script;
  };
  // The first case is caught in a 60 s backoff wait. The second is caught while the body's second
  // byte is held back 5 s.
  static const Case kCases[] = {
      {"during a backoff wait", R"({"status":503})"},
      {"while a 2xx body arrives",
       R"({"status":200,"chunks":[{"data":"{"},{"data":"}","delay_ms":5000}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MockServer srv;
    srv.set_default(c.script);
    // A one-thread context run by this thread. The coroutine's completion handler is bound to
    // sig's slot and stores any exception the coroutine ends with.
    boost::asio::io_context ctx(1);
    boost::asio::cancellation_signal sig;
    std::optional<core::Result<HttpResponse>> out;
    std::exception_ptr thrown;
    auto call = [&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await send_json(get(srv), retries(3, 60s), kOpenAiErrorPaths, longest_draw));
    };
    boost::asio::co_spawn(
        ctx, call(),
        boost::asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { thrown = e; }));
    std::thread canceller([&] {
      srv.wait_requests(1);
      std::this_thread::sleep_for(100ms);
      // The emit runs in a handler posted to ctx, so it fires on the thread that runs the routine
      // rather than on the canceller's own.
      boost::asio::post(ctx, [&] { sig.emit(boost::asio::cancellation_type::terminal); });
    });
    ctx.run();
    canceller.join();
    // The routine must finish with a result rather than pass an operation_aborted exception up.
    EXPECT_FALSE(thrown);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().kind(), core::ErrorKind::Aborted);
  }
}

TEST(RequestRoutine, AbortBeforeStartAndInvalidHeader) {
  MockServer srv;
  {
    SCOPED_TRACE("abort already fired");
    auto rec = std::make_shared<FakeRecorder>();
    HttpRequest req = post_json(srv, rec);
    core::AbortSignal abort;
    // The signal fires before the call, so no request leaves, yet the recorder still gets one
    // exchange with the error "request aborted".
    abort.cancel();
    req.abort = abort;
    auto r = testing::run_coro(send_json(std::move(req), retries(2, 1ms), kOpenAiErrorPaths));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Aborted);
    ASSERT_EQ(rec->exchanges().size(), 1u);
    EXPECT_EQ(rec->exchanges()[0].error, std::optional<std::string>("request aborted"));
  }
  {
    SCOPED_TRACE("control character in a header value");
    core::ScopedLogCapture cap("welko_provider_utils=trace");
    auto rec = std::make_shared<FakeRecorder>();
    HttpRequest req = post_json(srv, rec);
    // A CR LF pair in a value makes the request invalid. It is refused without a retry although
    // two are allowed, and logged as failed with reason invalid_argument.
    req.headers.emplace_back("x-evil", "a\r\nInjected: 1");
    auto r = testing::run_coro(send_json(std::move(req), retries(2, 1ms), kOpenAiErrorPaths));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArgument);
    EXPECT_EQ(rec->exchanges().size(), 1u);
    const auto failed = events_named(cap, "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(field(failed[0], "reason"), "\"invalid_argument\"");
  }
  // Neither case reached the server.
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(RequestRoutine, TotalTimeoutOfJsonRequests) {
  MockServer srv;
  {
    SCOPED_TRACE("total_ms 0 sends nothing");
    // TimeoutConfiguration holds the total, first-chunk and chunk-idle limits in milliseconds. A
    // total of 0 fails before anything is sent, with a message that names no duration.
    auto r = testing::run_coro(send_json_with_timeout(get(srv), retries(0, 1ms), kOpenAiErrorPaths,
                                                      core::TimeoutConfiguration{0, {}, {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::fmt_core_error(r.error()), "request timed out: total timeout");
  }
  {
    SCOPED_TRACE("a value the clock cannot hold wins over total_ms 0");
    // Validation runs before the total check, so the unrepresentable first-chunk value is reported
    // even though total 0 alone would time out.
    auto r = testing::run_coro(send_json_with_timeout(
        get(srv), retries(0, 1ms), kOpenAiErrorPaths,
        core::TimeoutConfiguration{0, std::numeric_limits<std::uint64_t>::max(), {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "timeout value 18446744073709551615ms is too large");
  }
  EXPECT_EQ(srv.requests().size(), 0u);
  {
    SCOPED_TRACE("slow server");
    auto rec = std::make_shared<FakeRecorder>();
    // The reply comes after 3000 ms, and the 200 ms total ends the attempt first. The attempt cut
    // off is not recorded at all.
    srv.enqueue(R"({"status":200,"delay_ms":3000,"body":"{}"})");
    auto r = testing::run_coro(send_json_with_timeout(post_json(srv, rec), retries(0, 1ms),
                                                      kOpenAiErrorPaths,
                                                      core::TimeoutConfiguration{200, {}, {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::fmt_core_error(r.error()), "request timed out: total timeout after 200ms");
    EXPECT_TRUE(rec->events().empty());  // the attempt cut off is not reported
  }
  {
    SCOPED_TRACE("deadline during a backoff wait");
    srv.enqueue(R"({"status":503})");
    // Under longest_draw the 503 starts a backoff of just under 60 s, and the 300 ms total ends
    // inside that wait.
    auto r = testing::run_coro(send_json_with_timeout(get(srv), retries(2, 60s), kOpenAiErrorPaths,
                                                      core::TimeoutConfiguration{300, {}, {}},
                                                      longest_draw));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "total timeout after 300ms");
  }
}

TEST(RequestRoutine, AbortWhileTwoHundredBodyArrives) {
  MockServer srv;
  // The body's second half is held back 5 s. The abort comes 300 ms after the request reaches the
  // server, while the routine still waits for the rest.
  srv.enqueue(R"({"status":200,"chunks":[{"data":"{\"a\":"},{"data":"1}","delay_ms":5000}]})");
  auto rec = std::make_shared<FakeRecorder>();
  core::AbortSignal abort;
  HttpRequest req = post_json(srv, rec);
  req.abort = abort;
  std::thread canceller;
  std::thread waiter([&] { canceller = cancel_after_requests(srv, abort, 1, 300ms); });
  auto r = testing::run_coro(send_json(std::move(req), retries(0, 1ms), kOpenAiErrorPaths));
  waiter.join();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Aborted);
  const auto ex = rec->exchanges();
  ASSERT_EQ(ex.size(), 1u);
  // A 2xx cut off by an abort is recorded with this error and no response, and the recording is
  // still closed once.
  EXPECT_EQ(ex[0].error, std::optional<std::string>("aborted after 2xx"));
  EXPECT_EQ(ex[0].response, std::nullopt);
  EXPECT_EQ(rec->closes(), 1u);
}

// Reads a streamed body to its end (or `max_items`) and returns what the consumer saw.
boost::asio::awaitable<std::vector<std::string>> drain(ByteChunkStream& body,
                                                       std::size_t max_items = 100000) {
  std::vector<std::string> out;
  while (out.size() < max_items) {
    auto item = co_await body->next();
    // A null item marks the stream's end and is shown as "<end>".
    if (!item) {
      out.push_back("<end>");
      break;
    }
    if (item->ok()) {
      out.push_back(item->value());
    } else {
      // An error item is shown as its formatted text, followed by the request id and a retryable
      // marker when the API error carries them.
      const auto* api = item->error().api();
      out.push_back(core::fmt_core_error(item->error()) +
                    (api && api->request_id ? " id=" + *api->request_id : "") +
                    (api && api->is_retryable ? " retryable" : ""));
    }
  }
  co_return out;
}

using Drained = core::Result<std::vector<std::string>>;

Drained stream_and_drain(HttpRequest req, std::optional<core::TimeoutConfiguration> t,
                         std::size_t max_items = 100000) {
  return testing::run_coro([&]() -> boost::asio::awaitable<Drained> {
    // With no retries, an error before streaming comes back as the Result's error. Otherwise the
    // drained items come back, with stream errors included as text.
    auto s = co_await send_streaming(std::move(req), retries(0, 1ms), kOpenAiErrorPaths, t);
    if (!s.ok()) co_return std::move(s).error();
    co_return co_await drain(s->body, max_items);
  }());
}

TEST(RequestRoutine, StreamCutMidBodyYieldsOneRetryableErrorWithRequestId) {
  MockServer srv;
  // The server sends one chunk and then resets the connection.
  srv.enqueue(
      R"({"status":200,"headers":[["X-Request-Id","req-cut"]],"chunks":[{"data":"data: 1\n\n"}],"after":"reset"})");
  // Any re-send would be answered by this default, so a single request shows the cut stream was
  // not retried.
  srv.set_default(R"({"status":200,"body":"again"})");
  auto r = stream_and_drain(get(srv), std::nullopt);
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], "data: 1\n\n");
  // The cut surfaces as one API error carrying the response's request id and marked retryable, and
  // then the stream ends.
  EXPECT_TRUE((*r)[1].starts_with("API call error: ")) << (*r)[1];
  EXPECT_TRUE((*r)[1].ends_with(" id=req-cut retryable")) << (*r)[1];
  EXPECT_EQ((*r)[2], "<end>");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.requests().size(), 1u);  // never re-sent
}

TEST(RequestRoutine, StreamRecordingAndTimeouts) {
  MockServer srv;
  {
    SCOPED_TRACE("recorded: unfinalised at the head, finished at the end");
    auto rec = std::make_shared<FakeRecorder>();
    // The second chunk comes 20 ms after the first.
    srv.enqueue(
        R"({"status":200,"headers":[["Content-Type","text/event-stream"]],"chunks":[{"data":"data: a\n\n"},{"data":"data: b\n\n","delay_ms":20}]})");
    auto r = stream_and_drain(post_json(srv, rec), std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->back(), "<end>");
    const auto ev = rec->events();
    // The recorder sees three events in order. First the head, as an unfinalised exchange with no
    // body. Then a stream finish with the joined chunks and their count. Then a close.
    ASSERT_EQ(ev.size(), 3u);
    const auto& head = std::get<FakeRecorder::Exchange>(ev[0]).exchange;
    EXPECT_FALSE(head.finalized);
    EXPECT_EQ(head.response->body, std::nullopt);
    // The first request header is the Authorization set by post_json.
    EXPECT_EQ(head.request.headers[0].second, "[REDACTED]");
    const auto& fin = std::get<FakeRecorder::FinishStream>(ev[1]);
    EXPECT_EQ(fin.response.body, std::optional<std::string>("data: a\n\ndata: b\n\n"));
    EXPECT_EQ(fin.response.stream_chunks, 2u);
    EXPECT_EQ(fin.error, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<FakeRecorder::Close>(ev[2]));
  }
  {
    SCOPED_TRACE("dropped early: the connection closes and the exchange says abandoned");
    MockServer srv;  // a fresh server: the pooled connection of the case above stays open
    auto rec = std::make_shared<FakeRecorder>();
    srv.enqueue(R"({"status":200,"chunks":[{"data":"data: a\n\n"}],"after":"stall"})");
    // Draining stops after one item while the server stalls, so the stream is dropped before its
    // end.
    auto r = stream_and_drain(post_json(srv, rec), std::nullopt, 1);
    ASSERT_TRUE(r.ok());
    // Dropping the stream must close the connection within 5 s.
    EXPECT_EQ(srv.wait_closed(5000), 0);
    const auto ev = rec->events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(std::get<FakeRecorder::FinishStream>(ev[1]).error,
              std::optional<std::string>("abandoned"));
  }
  {
    SCOPED_TRACE("total_ms 0 sends nothing");
    core::ScopedLogCapture cap("welko_provider_utils=trace");
    const auto before = srv.requests().size();
    auto r = stream_and_drain(get(srv), core::TimeoutConfiguration{0, {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::fmt_core_error(r.error()), "request timed out: total timeout");
    EXPECT_EQ(srv.requests().size(), before);
    // No stream_connected event is logged when nothing was sent.
    EXPECT_EQ(cap.count("stream_connected"), 0u);
  }
  {
    SCOPED_TRACE("headers later than total_ms");
    auto rec = std::make_shared<FakeRecorder>();
    // The headers come after 1500 ms, past the 200 ms total, so the call itself fails and the
    // recorder sees nothing.
    srv.enqueue(R"({"status":200,"delay_ms":1500,"body":"x"})");
    auto r = stream_and_drain(post_json(srv, rec), core::TimeoutConfiguration{200, {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::fmt_core_error(r.error()), "request timed out: total timeout after 200ms");
    EXPECT_TRUE(rec->events().empty());
  }
  {
    SCOPED_TRACE("idle gap");
    // Only the idle limit is set. The 3000 ms gap after the first chunk yields an error item and
    // then the end, while the call itself succeeds.
    srv.enqueue(
        R"({"status":200,"chunks":[{"data":"data: a\n\n"},{"data":"data: b\n\n","delay_ms":3000}]})");
    auto r = stream_and_drain(get(srv), core::TimeoutConfiguration{{}, {}, 200});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<std::string>{"data: a\n\n", "request timed out: chunk idle timeout",
                                            "<end>"}));
  }
  {
    SCOPED_TRACE("first chunk late");
    srv.enqueue(R"({"status":200,"chunks":[{"data":"data: a\n\n","delay_ms":3000}]})");
    // The first-chunk expiry shows up as an item of the stream, not as a failed call, because the
    // headers came in time.
    auto r = stream_and_drain(get(srv), core::TimeoutConfiguration{{}, 200, {}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<std::string>{"request timed out: first chunk timeout", "<end>"}));
  }
  {
    SCOPED_TRACE("a 500 before streaming is an error of the attempt loop");
    // An error status is read whole before any stream exists, so the call fails with the API
    // error, and retries(0) allows no second attempt.
    srv.enqueue(R"({"status":500,"body":"nope"})");
    auto r = stream_and_drain(get(srv), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::fmt_core_error(r.error()), "API call error: HTTP 500: nope");
  }
}

TEST(RequestRoutine, FirstChunkLimitBoundsTheWaitForTheResponse) {
  struct Case {
    const char* name;
    const char* reply;
  };
  // An error body of 100 bytes, one every 100 ms.
  std::string trickle = R"({"status":500,"chunks":[)";
  // 100 bytes at 100 ms each take about ten seconds, far past the 300 ms limit.
  for (int i = 0; i < 100; ++i)
    trickle += std::string(i ? "," : "") + R"({"data":"e","delay_ms":100})";
  trickle += "]}";
  // In each case the first-chunk limit ends the call: no head at all, a head sent a byte every 100
  // ms, or an error status whose body trickles.
  const Case cases[] = {
      {"no head ever", R"({"no_response":true,"after":"stall"})"},
      {"a head one byte at a time", R"({"status":200,"head_byte_delay_ms":100,"body":"x"})"},
      {"an error body that trickles", trickle.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockServer srv;
    srv.enqueue(c.reply);
    auto r = stream_and_drain(get(srv), core::TimeoutConfiguration{{}, 300, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::fmt_core_error(r.error()), "request timed out: first chunk timeout");
    EXPECT_EQ(srv.wait_closed(5000), 0);  // the connection was dropped
  }
}

// A consumer that drives the stream (core::DrivenProducer) and pauses before its first read: the
// pause moves the first-chunk limit of the head wait later, but the total limit stays fixed from
// the call's start and ends the wait at the first drive past it, named as the limit that passed
// first although the first-chunk one has passed too by then.
//
// The pause is opened before the call starts and the drive that sends the request runs inside it:
// however long a loaded machine makes that drive or the one after the resume, no driven time
// counts against the first-chunk limit before the verdict, so it never decides the case.
TEST(RequestRoutine, APauseCountsAgainstTheTotalLimitOfTheHeadWait) {
  struct Case {
    const char* name;
    core::TimeoutConfiguration t;
    const char* want;
  };
  // Both limits count from the call's start, and the 300 ms sleep passes 200 and 100 but not
  // 10000. In the first case the total has passed, so its message wins. In the second, only the
  // first-chunk limit, moved later by the pause, ends the wait once driven time after the resume
  // exceeds it.
  const Case cases[] = {
      {"paused past the total limit", {200, 100, std::nullopt}, "total timeout after 200ms"},
      {"paused within the total limit", {10000, 100, std::nullopt}, "first chunk timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockServer srv;
    srv.enqueue(R"({"no_response":true,"after":"stall"})");
    boost::asio::io_context ctx;
    // DrivePauses is a service of this io_context, so the pause applies to what this context
    // drives.
    auto& pauses = boost::asio::use_service<core::DrivePauses>(ctx);
    std::optional<core::Result<HttpStreamResponse>> got;
    // Pausing before co_spawn puts the drive that sends the request inside the pause.
    pauses.pause(Clock::now());
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          got.emplace(co_await send_streaming(get(srv), retries(0, 1ms), kOpenAiErrorPaths, c.t));
        },
        boost::asio::detached);
    // Until the request is out and its head awaited. A loaded machine may let the total limit of
    // the first case pass meanwhile; its verdict is then the same.
    while (!got && srv.requests().empty()) ctx.run_one();
    std::this_thread::sleep_for(300ms);  // past both limits as counted from the start
    pauses.resume(Clock::now());
    ctx.run();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().kind(), core::ErrorKind::Timeout);
    EXPECT_EQ(got->error().message(), c.want);
  }
}

TEST(RequestRoutine, BodiesHeldWholeAreCapped) {
  MockServer srv;
  {
    SCOPED_TRACE("a 2xx body without end");
    // An endless 2xx body hits the 256 MiB cap of 268435456 bytes. The error is not retryable, one
    // request is sent despite three retries allowed, and the connection is closed.
    srv.enqueue(R"({"status":200,"endless":true})");
    auto r = testing::run_coro(send_json(get(srv), retries(3, 1ms), kOpenAiErrorPaths));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().api(), nullptr);
    EXPECT_FALSE(r.error().api()->is_retryable);
    EXPECT_EQ(r.error().message(), "response body exceeds the 256 MiB limit (268435456 bytes)");
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.wait_closed(5000), 0);
  }
  {
    SCOPED_TRACE("an error body without end is read no further than the kept part");
    // Only the kept part of an endless 400 body is read before the API error is built and the
    // connection is dropped.
    srv.enqueue(R"({"status":400,"endless":true,"endless_data":"e"})");
    auto r = testing::run_coro(send_json(get(srv), retries(0, 1ms), kOpenAiErrorPaths));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().api(), nullptr);
    EXPECT_EQ(r.error().api()->status_code, std::optional<std::uint16_t>(400));
    EXPECT_EQ(srv.wait_closed(5000), 0);
  }
}

TEST(RequestRoutine, TheCallersTotalTimeoutGovernsInsteadOfTheAttemptCap) {
  // An answer after 31 s: past the JSON client's 30 s attempt cap, within the caller's deadline.
  MockServer srv;
  srv.enqueue(R"({"status":200,"delay_ms":31000,"body":"{\"late\":true}"})");
  // Any retry would get this 500, so a single request that returns the late body shows the first
  // attempt ran past 30 s.
  srv.set_default(R"({"status":500,"body":"re-sent"})");
  // The 60000 ms total outlasts the 31 s delay, so it governs instead of the attempt cap.
  auto r =
      testing::run_coro(send_json_with_timeout(post_json(srv), retries(2, 1ms), kOpenAiErrorPaths,
                                               core::TimeoutConfiguration{60000, {}, {}}));
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  EXPECT_EQ(r->body, R"({"late":true})");
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(RequestRoutine, ChunkLimitBoundsAnErrorBody) {
  MockServer srv;
  // The error body's first byte, then nothing: read no longer than the chunk limit allows.
  srv.enqueue(R"({"status":500,"chunks":[{"data":"e"}],"after":"stall"})");
  // Only the chunk-idle limit of 300 ms bounds the wait for the rest of the error body. The
  // message carries the one byte that was read.
  auto r = stream_and_drain(get(srv), core::TimeoutConfiguration{{}, {}, 300});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::fmt_core_error(r.error()), "API call error: HTTP 500: e");
  EXPECT_EQ(srv.wait_closed(5000), 0);
}

}  // namespace
}  // namespace welko::transport
