#pragma once
// send_with_retry: the attempt loop behind every request, and sleep_or_abort, the wait between
// attempts (also used by pollers between polls).
//
// Up to max_retries + 1 attempts; the first 2xx response is handed back with its body unread.
// Retried: transport failures before the head and statuses 408, 409, 429, 5xx. Between attempts a
// uniformly random wait in [0, bound) ms; the bound starts at initial_delay and is multiplied by
// `multiplier` after each wait (saturating). On a 429 only, "retry-after-ms" / "retry-after" may
// replace the bound (when below 60000 ms, or below the bound). Every send, error-body read and wait
// races the request's abort signal, biased to the abort. Each failed attempt is reported to the
// call's recorder. Log span "http_request" with events "request", "request_body", "response",
// "retry", "failed" on welko_provider_utils::http.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"
#include "transport/http/http_client.hpp"
#include "transport/http/http_request.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::transport {

// "api_call", "json_parse", ..., "aborted", "other": the kind names of the retry log events.
std::string_view retry_reason_name(core::ErrorKind kind);

// A uniform draw from [0, bound) for bound >= 1. Must be safe to call from any thread.
using RandomDraw = std::uint64_t (*)(std::uint64_t bound);
// The default draw: a per-thread generator seeded from the operating system; no lock, no bias.
std::uint64_t thread_random_below(std::uint64_t bound);

// initial_delay in whole milliseconds (remainder dropped), saturating at the i64 range.
std::int64_t initial_backoff_ms(std::chrono::nanoseconds initial_delay);
// backoff × multiplier, saturating at 9223372036854775807.
std::int64_t grow_backoff(std::int64_t backoff_ms, std::uint32_t multiplier);
// The wait before a retry: the bound is `retry_after_ms` when present and either below 60000 or
// below `backoff_ms`, else `backoff_ms`; a bound below 1 gives 0, else draw(bound). Pure but for
// the draw.
std::uint64_t retry_delay_ms(std::int64_t backoff_ms, std::optional<std::uint64_t> retry_after_ms,
                             RandomDraw draw);

// Waits `delay`, or fails Aborted as soon as `abort` fires (an already fired signal wins even
// over a zero delay). Without a signal a plain sleep that cannot fail. Runs on the awaiting
// coroutine's executor; never blocks a thread.
boost::asio::awaitable<core::Status> sleep_or_abort(std::chrono::milliseconds delay,
                                                    std::optional<core::AbortSignal> abort);

// True when the operation whose cancellation state this is has been cancelled from outside (it
// lost a race against a deadline, or its caller gave up). A cancelled operation stops at once and
// yields Aborted: what it was doing is dropped and nothing is reported or logged for it. Test it
// after every wait, before anything else is awaited:
//   if (cancelled_from_outside(co_await boost::asio::this_coro::cancellation_state)) ...
// Reading the state never throws, whereas awaiting a coroutine in a cancelled one throws
// operation_aborted (Asio's default), which would escape as an exception instead of that value.
inline bool cancelled_from_outside(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

struct AcceptedResponse {
  ClientResponse response;    // status 200..299, body unread
  std::uint32_t attempt = 0;  // counted from 0
};

// The attempt loop. `request` is read for every attempt and never copied; it must outlive the
// returned operation (callers co_await it at once). Yields the accepted response, or ApiCall (an
// error status after its body was read into the error, or a transport failure once attempts are
// used up), InvalidArgument (build_request refused the request), or Aborted. Destroying or
// cancelling the operation drops whatever is in flight without reporting it. `draw` replaces the
// random source (tests); null means thread_random_below. `error_body_idle_ms` (a streamed call's
// chunk limit) bounds the reading of an error body like any body: its first chunk must come within
// that time of the head and each later one within that time of the previous; past it the reading
// ends with what came. `whole_body`: the caller reads the accepted body whole (see
// ClientRequest::whole_body).
boost::asio::awaitable<core::Result<AcceptedResponse>> send_with_retry(
    RetryConfig retry, std::shared_ptr<HttpClient> client, const HttpRequest& request,
    ErrorBodyPaths paths, RandomDraw draw = nullptr,
    std::optional<std::uint64_t> error_body_idle_ms = std::nullopt, bool whole_body = false);

}  // namespace welko::transport
