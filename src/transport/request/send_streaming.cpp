#include "transport/request/send_streaming.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/log/logging.hpp"
#include "core/runtime/drive_pauses.hpp"
#include "transport/http/response_headers.hpp"
#include "transport/request/exchange_hooks.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/timeout_check.hpp"
#include "transport/request/total_timeout.hpp"
#include "transport/stream/stream_timeouts.hpp"
#include "transport/stream/stream_trace.hpp"

namespace welko::transport {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

boost::asio::awaitable<core::Result<HttpStreamResponse>> connect_stream(
    HttpRequest request, RetryConfig retry, ErrorBodyPaths paths, RandomDraw draw,
    std::optional<std::uint64_t> error_body_idle_ms) {
  core::auto_init_logging();
  auto client = shared_stream_client();
  if (!client.ok()) co_return std::move(client).error();
  const auto start = Clock::now();
  auto accepted = co_await send_with_retry(retry, std::move(client).value(), request, paths, draw,
                                           error_body_idle_ms);
  if (!accepted.ok()) co_return std::move(accepted).error();
  HttpStreamResponse out;
  out.status = accepted->response.status;
  out.headers = response_headers_map(accepted->response);
  WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, nullptr, "stream_connected",
            {"status", out.status});

  std::optional<StreamCapture> capture;
  if (request.recording && request.recording->recorder) {
    core::RecordedHeaders headers = redact_header_map(out.headers);
    core::HttpExchange e;
    e.attempt = accepted->attempt;
    e.request = http_record_from_request(request);
    core::ResponseRecord rr;
    rr.status = out.status;
    rr.headers = headers;
    e.response = std::move(rr);
    e.timing.latency_ms = whole_ms_between(start, Clock::now());
    e.finalized = false;
    record_exchange_if_recording(request, std::move(e));
    capture.emplace();
    capture->recording = *request.recording;
    capture->attempt = accepted->attempt;
    capture->status = out.status;
    capture->headers = std::move(headers);
  }
  // The map's names are lower case already, so the case-insensitive lookup is a plain find.
  std::optional<std::string> request_id;
  if (auto it = out.headers.find("x-request-id"); it != out.headers.end()) {
    request_id = it->second;
  } else if (auto it2 = out.headers.find("request-id"); it2 != out.headers.end()) {
    request_id = it2->second;
  }
  out.body = std::make_unique<StreamTrace>(std::move(accepted->response.body),
                                           std::move(request_id), start, std::move(capture));
  co_return out;
}

boost::asio::awaitable<core::Result<HttpStreamResponse>> send_streaming(
    HttpRequest request, RetryConfig retry, ErrorBodyPaths paths,
    std::optional<core::TimeoutConfiguration> timeouts, RandomDraw draw) {
  const core::TimeoutConfiguration t = timeouts.value_or(core::TimeoutConfiguration{});
  if (auto st = validate_timeouts(timeout_values(t)); !st.ok()) co_return std::move(st).error();
  const auto start = Clock::now();
  // The undriven time of a stream's context so far: its later pauses do not count against the
  // first-chunk limit (stream_timeouts.hpp).
  const auto undriven_at_start =
      core::undriven_time(core::drive_pauses_of(co_await boost::asio::this_coro::executor), start);
  // The connect takes the request itself; only its abort signal lives on, in the time-out layer.
  // Moving instead of cloning spares a deep copy of the JSON body.
  std::optional<core::AbortSignal> abort = request.abort;

  // Named operand: g++ 12 mishandles temporaries inside a co_await expression.
  auto connect = connect_stream(std::move(request), retry, paths, draw, t.chunk_ms);
  core::Result<HttpStreamResponse> connected = core::CoreError::aborted();
  // The first-chunk limit bounds the wait for the head too (and an error body read meanwhile),
  // counted from the same start: a server that never answers would otherwise hang the call. The
  // total limit bounds it as well, fixed from the start while a pause moves the first-chunk one.
  if (t.first_chunk_ms) {
    connected = co_await with_first_chunk_timeout(std::move(connect), *t.first_chunk_ms, t.total_ms,
                                                  start, undriven_at_start);
  } else if (t.total_ms) {
    connected = co_await with_total_timeout(std::move(connect), *t.total_ms, start);
  } else {
    connected = co_await std::move(connect);
  }
  if (!connected.ok()) co_return std::move(connected).error();
  if (!t.total_ms && !t.first_chunk_ms && !t.chunk_ms && !abort) co_return connected;
  HttpStreamResponse out = std::move(connected).value();
  out.body = std::make_unique<StreamTimeouts>(t, start, std::move(out.body), std::move(abort),
                                              undriven_at_start);
  co_return out;
}

}  // namespace welko::transport
