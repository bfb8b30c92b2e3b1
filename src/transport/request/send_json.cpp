#include "transport/request/send_json.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <variant>

#include "core/log/logging.hpp"
#include "core/runtime/failed_awaitable.hpp"
#include "core/runtime/race.hpp"
#include "core/text/utf8.hpp"
#include "transport/http/response_headers.hpp"
#include "transport/request/exchange_hooks.hpp"
#include "transport/request/exchange_text.hpp"
#include "transport/request/timeout_check.hpp"
#include "transport/request/total_timeout.hpp"

namespace welko::transport {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::use_awaitable;
using core::race_operators::operator||;

// The declared Content-Length, when it is a plain decimal number; 0 otherwise.
std::size_t declared_length(const ClientResponse& response) {
  const auto n = declared_content_length(response.headers);
  return n ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, kWholeBodyLimit)) : 0;
}

}  // namespace

TimeoutValues timeout_values(const core::TimeoutConfiguration& timeouts) {
  return TimeoutValues{timeouts.total_ms, timeouts.first_chunk_ms, timeouts.chunk_ms};
}

namespace {

// Which shared client carries a call; looked up when the call starts, not when it is built.
using ClientSource = core::Result<std::shared_ptr<HttpClient>> (*)();

boost::asio::awaitable<core::Result<HttpResponse>> send_json_via(ClientSource source,
                                                                 HttpRequest request,
                                                                 RetryConfig retry,
                                                                 ErrorBodyPaths paths,
                                                                 RandomDraw draw) {
  core::auto_init_logging();
  auto client = source();
  if (!client.ok()) co_return std::move(client).error();
  const auto start = Clock::now();
  auto accepted = co_await send_with_retry(retry, std::move(client).value(), request, paths, draw,
                                           std::nullopt, /*whole_body=*/true);
  if (!accepted.ok()) co_return std::move(accepted).error();
  const std::uint32_t attempt = accepted->attempt;
  ClientResponse response = std::move(accepted->response);
  HttpResponse out;
  out.status = response.status;
  const std::size_t size_hint = declared_length(response);
  // Nothing reads the received list after this: its strings move into the map.
  out.headers = response_headers_map(std::move(response.headers));

  // The abort is checked before the read and again after it, so an abort that fires as the body
  // completes still wins.
  std::optional<core::Result<std::string>> body;
  if (request.abort) {
    if (!request.abort->cancelled()) {
      // Named operands: see race_abort in retry_loop.cpp (g++ 12 and co_await temporaries).
      auto read = read_whole_body(std::move(response.body), kWholeBodyLimit, size_hint);
      auto aborted = request.abort->async_wait(use_awaitable);
      auto race = std::move(read) || std::move(aborted);
      auto r = co_await std::move(race);
      if (r.index() == 0 && !request.abort->cancelled()) body = std::move(std::get<0>(r));
    }
    // Cut off by the total deadline while reading: nothing is reported or marked.
    if (cancelled_from_outside(co_await boost::asio::this_coro::cancellation_state))
      co_return core::CoreError::aborted();
    if (!body) {
      report_exchange(request, attempt, whole_ms_between(start, Clock::now()), "aborted after 2xx",
                      std::nullopt);
      mark_transport_closed(request);
      co_return core::CoreError::aborted();
    }
  } else {
    body = co_await read_whole_body(std::move(response.body), kWholeBodyLimit, size_hint);
    if (cancelled_from_outside(co_await boost::asio::this_coro::cancellation_state))
      co_return core::CoreError::aborted();
  }
  if (!body->ok() && body->error().api() && !body->error().api()->is_retryable) {
    // Past the size limit: already the final error.
    report_exchange(request, attempt, whole_ms_between(start, Clock::now()),
                    body->error().message(), std::nullopt);
    mark_transport_closed(request);
    co_return std::move(*body).error();
  }
  if (!body->ok()) {
    // The client's failure text, whatever kind the item carried: the attempt loop is over, so this
    // is never retried although it says retryable.
    std::string text = body->error().message();
    report_exchange(request, attempt, whole_ms_between(start, Clock::now()), text, std::nullopt);
    mark_transport_closed(request);
    core::ApiCallInfo info;
    info.message = std::move(text);
    info.is_retryable = true;
    co_return core::CoreError::api_call(std::move(info));
  }
  out.body = std::move(body->value());

  if (core::log_level_maybe_enabled(core::LogLevel::Trace) && core::log_body_enabled() &&
      core::log_enabled(core::LogLevel::Trace, core::kHttpLogTarget)) {
    const std::string text = core::body_for_log(core::utf8_lossy(out.body));
    WELKO_LOG(core::LogLevel::Trace, core::kHttpLogTarget, nullptr, "response_body",
              {"body", text});
  }
  if (request.recording) {
    core::HttpExchange e;
    e.attempt = attempt;
    e.request = http_record_from_request(request);
    core::ResponseRecord rr;
    rr.status = out.status;
    rr.headers = redact_header_map(out.headers);
    // Decode no more than can survive the 1 MiB cut; an empty body is recorded as "".
    const std::string_view head = std::string_view(out.body).substr(0, kRecordedBodyLimit + 4);
    rr.body = cut_for_record(core::utf8_lossy(head));
    e.response = std::move(rr);
    e.timing.latency_ms = whole_ms_between(start, Clock::now());
    e.finalized = true;
    record_exchange_if_recording(request, std::move(e));
    mark_transport_closed(request);
  }
  co_return out;
}

// The whole call under its total deadline (a coroutine: the deadline starts when it is awaited).
boost::asio::awaitable<core::Result<HttpResponse>> send_json_with_total(HttpRequest request,
                                                                        RetryConfig retry,
                                                                        ErrorBodyPaths paths,
                                                                        std::uint64_t total_ms,
                                                                        RandomDraw draw) {
  // The caller's deadline governs the attempts instead of the JSON client's fixed 30 s cap, which
  // would cut (and re-send) a slow answer the caller is prepared to wait for: the client without
  // a whole-request limit carries the call.
  auto work = send_json_via(&shared_stream_client, std::move(request), retry, paths, draw);
  co_return co_await with_total_timeout(std::move(work), total_ms, Clock::now());
}

}  // namespace

// send_json and send_json_with_timeout are plain functions handing back the inner coroutine:
// a forwarding coroutine layer would cost a frame (an allocation of over 1 KB) per call. Nothing
// runs here but argument checks, so building the awaitable and awaiting it later (or in a race)
// behaves as a coroutine would: the client lookup and every wait start when it is awaited.
boost::asio::awaitable<core::Result<HttpResponse>> send_json(HttpRequest request, RetryConfig retry,
                                                             ErrorBodyPaths paths,
                                                             RandomDraw draw) {
  return send_json_via(&shared_json_client, std::move(request), retry, paths, draw);
}

boost::asio::awaitable<core::Result<HttpResponse>> send_json_with_timeout(
    HttpRequest request, RetryConfig retry, ErrorBodyPaths paths,
    std::optional<core::TimeoutConfiguration> timeouts, RandomDraw draw) {
  const core::TimeoutConfiguration t = timeouts.value_or(core::TimeoutConfiguration{});
  if (auto st = validate_timeouts(timeout_values(t)); !st.ok())
    return core::failed_awaitable<HttpResponse>(std::move(st).error());
  if (!t.total_ms) return send_json(std::move(request), retry, paths, draw);
  return send_json_with_total(std::move(request), retry, paths, *t.total_ms, draw);
}

}  // namespace welko::transport
