#include "transport/request/retry_loop.hpp"

#include <sys/random.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <random>
#include <variant>

#include "core/json/json_writer.hpp"
#include "core/log/logging.hpp"
#include "core/runtime/race.hpp"
#include "transport/http/log_url.hpp"
#include "transport/http/response_headers.hpp"
#include "transport/request/api_error.hpp"
#include "transport/request/exchange_hooks.hpp"
#include "transport/request/http_date.hpp"
#include "transport/stream/stream_timeouts.hpp"

namespace welko::transport {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::use_awaitable;
using core::race_operators::operator||;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kRetryAfterCapMs = 60000;

// First value of `name` (lower case) among the response headers, when it is visible ASCII.
// A value that is not gives none, without falling back to a later occurrence.
std::optional<std::string_view> first_visible(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) {
      if (!is_visible_ascii(v)) return std::nullopt;
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.first == name) return true;
  }
  return false;
}

// Header names from the client are lower case already; "x-request-id" first, "request-id" only
// when that header is absent altogether, then for AWS services "x-amzn-requestid".
std::optional<std::string> error_request_id(const HeaderList& headers, ErrorBodyPaths paths) {
  const std::string_view name = has_header(headers, "x-request-id") ? "x-request-id" : "request-id";
  if (auto v = first_visible(headers, name)) return std::string(*v);
  if (paths.aws_fallbacks) {
    if (auto v = first_visible(headers, "x-amzn-requestid")) return std::string(*v);
  }
  return std::nullopt;
}

// Runs `op` against the abort signal, biased to the abort: checked before the race and after it.
// Empty when the abort won.
template <class T>
boost::asio::awaitable<std::optional<T>> race_abort(boost::asio::awaitable<T> op,
                                                    const core::AbortSignal& abort) {
  if (abort.cancelled()) co_return std::nullopt;
  // Operands and the race are named locals: g++ 12 mishandles temporaries inside a co_await
  // expression (destroying some twice).
  auto wait = abort.async_wait(use_awaitable);
  auto race = std::move(op) || std::move(wait);
  auto r = co_await std::move(race);
  if (r.index() == 1 || abort.cancelled()) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace

std::string_view retry_reason_name(core::ErrorKind kind) {
  static constexpr std::string_view kNames[core::kErrorKindCount] = {"api_call",
                                                                     "json_parse",
                                                                     "invalid_response_data",
                                                                     "tool",
                                                                     "invalid_argument",
                                                                     "invalid_prompt",
                                                                     "token_expired",
                                                                     "unsupported_functionality",
                                                                     "no_such_model",
                                                                     "no_such_provider",
                                                                     "timeout",
                                                                     "aborted",
                                                                     "other"};
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

// SplitMix64 (Steele, Lea and Flood): 8 bytes of state where std::mt19937_64 keeps 2.5 KB. The
// state is thread-local, and the library's thread-local block is allocated whole on each thread's
// first touch of any of it, by glibc, which ends the process when that allocation fails; the
// generator was most of that block. Its output passes BigCrush, far more than retry jitter needs.
// Meets UniformRandomBitGenerator, so the distribution below stays unbiased.
struct SplitMix64 {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::uint64_t state = 0;
  bool seeded = false;
};

// Seeds from the kernel, as std::random_device would (without its exception or its file);
// should the kernel refuse, the clock and the thread's own address still keep threads apart.
// `here` is an address of the calling thread's own.
std::uint64_t thread_seed(const void* here) {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
    return seed;
  return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
         reinterpret_cast<std::uintptr_t>(here);
}

}  // namespace

std::uint64_t thread_random_below(std::uint64_t bound) {
  constinit thread_local SplitMix64 gen;
  if (!gen.seeded) [[unlikely]] {
    gen.state = thread_seed(&gen);
    gen.seeded = true;
  }
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(gen);
}

std::int64_t initial_backoff_ms(std::chrono::nanoseconds initial_delay) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(initial_delay).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t grow_backoff(std::int64_t backoff_ms, std::uint32_t multiplier) {
  if (backoff_ms <= 0 || multiplier == 0) return backoff_ms <= 0 ? backoff_ms : 0;
  if (backoff_ms > kI64Max / static_cast<std::int64_t>(multiplier)) return kI64Max;
  return backoff_ms * static_cast<std::int64_t>(multiplier);
}

std::uint64_t retry_delay_ms(std::int64_t backoff_ms, std::optional<std::uint64_t> retry_after_ms,
                             RandomDraw draw) {
  std::int64_t bound = backoff_ms;
  if (retry_after_ms) {
    const std::uint64_t r = *retry_after_ms;
    const bool below_backoff = backoff_ms > 0 && r < static_cast<std::uint64_t>(backoff_ms);
    if (r < kRetryAfterCapMs || below_backoff) bound = static_cast<std::int64_t>(r);
  }
  if (bound < 1) return 0;
  return (draw ? draw : thread_random_below)(static_cast<std::uint64_t>(bound));
}

boost::asio::awaitable<core::Status> sleep_or_abort(std::chrono::milliseconds delay,
                                                    std::optional<core::AbortSignal> abort) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  if (!abort) {
    co_await timer.async_wait(boost::asio::as_tuple(use_awaitable));
    co_return core::ok_status();
  }
  if (abort->cancelled()) co_return core::CoreError::aborted();
  auto elapsed = timer.async_wait(boost::asio::as_tuple(use_awaitable));
  auto aborted = abort->async_wait(use_awaitable);
  auto race = std::move(elapsed) || std::move(aborted);
  auto r = co_await std::move(race);
  if (r.index() == 1 || abort->cancelled()) co_return core::CoreError::aborted();
  co_return core::ok_status();
}

boost::asio::awaitable<core::Result<AcceptedResponse>> send_with_retry(
    RetryConfig retry, std::shared_ptr<HttpClient> client, const HttpRequest& request,
    ErrorBodyPaths paths, RandomDraw draw, std::optional<std::uint64_t> error_body_idle_ms,
    bool whole_body) {
  const std::string_view method = http_method_lower_name(request.method);
  std::optional<core::LogSpan> span;
  if (core::log_level_maybe_enabled(core::LogLevel::Debug)) {
    span.emplace(core::LogLevel::Debug, core::kHttpLogTarget, "http_request",
                 std::initializer_list<core::LogField>{{"method", method},
                                                       {"host", host_for_log(request.url)},
                                                       {"attempt", std::uint32_t{0}}});
  }
  const core::LogSpan* sp = span ? &*span : nullptr;

  std::int64_t backoff = initial_backoff_ms(retry.initial_delay);
  std::optional<std::uint16_t> last_status;
  const bool json_body = std::holds_alternative<JsonBody>(request.body);

  for (std::uint32_t attempt = 0;; ++attempt) {
    const auto attempt_start = Clock::now();
    WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, sp, "request", {"method", method},
              {"url", url_for_log(request.url)}, {"body_size", request_body_size(request)},
              {"header_count", request.headers.size()});
    if (json_body && core::log_level_maybe_enabled(core::LogLevel::Trace) &&
        core::log_body_enabled() &&
        core::log_enabled(core::LogLevel::Trace, core::kHttpLogTarget)) {
      const std::string text =
          core::body_for_log(core::json::value_to_string(std::get<JsonBody>(request.body).value()));
      WELKO_LOG(core::LogLevel::Trace, core::kHttpLogTarget, sp, "request_body", {"body", text});
    }

    // One attempt: an error before any response, or a response.
    std::optional<core::CoreError> failure;
    std::optional<ClientResponse> response;
    if (request.abort && request.abort->cancelled()) {
      failure = core::CoreError::aborted();
    } else if (auto built = build_request(client, request); !built.ok()) {
      failure = std::move(built).error();
    } else {
      built->whole_body = whole_body;
      std::optional<core::Result<ClientResponse>> sent;
      if (request.abort) {
        sent = co_await race_abort(send_request(std::move(built).value()), *request.abort);
      } else {
        sent = co_await send_request(std::move(built).value());
      }
      if (!sent) {
        failure = core::CoreError::aborted();
      } else if (!sent->ok()) {
        failure = std::move(*sent).error();
      } else {
        response = std::move(*sent).value();
      }
    }
    // Cut off by a deadline or a caller that gave up: the client answered the cancelled send with
    // Aborted. Such an attempt is dropped, not reported.
    if (cancelled_from_outside(co_await boost::asio::this_coro::cancellation_state))
      co_return core::CoreError::aborted();
    const std::uint64_t latency = whole_ms_between(attempt_start, Clock::now());

    core::CoreError last_error = core::CoreError::aborted();
    if (response) {
      const std::uint16_t status = response->status;
      last_status = status;
      WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, sp, "response", {"status", status},
                {"latency_ms", latency});
      if (status >= 200 && status <= 299) {
        co_return AcceptedResponse{std::move(*response), attempt};
      }
      std::optional<std::string> request_id = error_request_id(response->headers, paths);
      std::optional<std::string> error_type;
      if (paths.aws_fallbacks) {
        if (auto v = first_visible(response->headers, "x-amzn-errortype")) error_type.emplace(*v);
      }
      std::optional<std::uint64_t> retry_after;
      if (status == 429) {
        auto ms = retry_after_from_headers(first_visible(response->headers, "retry-after-ms"),
                                           first_visible(response->headers, "retry-after"),
                                           std::chrono::system_clock::now());
        if (ms && *ms >= 0) retry_after = static_cast<std::uint64_t>(*ms);
      }
      HeaderList header_list = response_header_list(*response);
      if (error_body_idle_ms) {
        const core::TimeoutConfiguration idle{std::nullopt, *error_body_idle_ms,
                                              *error_body_idle_ms};
        response->body = std::make_unique<StreamTimeouts>(idle, Clock::now(),
                                                          std::move(response->body), std::nullopt);
      }
      std::string body;
      if (request.abort) {
        auto read = co_await race_abort(read_error_body(std::move(*response)), *request.abort);
        if (!read) co_return core::CoreError::aborted();
        body = std::move(*read);
      } else {
        body = co_await read_error_body(std::move(*response));
      }
      if (cancelled_from_outside(co_await boost::asio::this_coro::cancellation_state))
        co_return core::CoreError::aborted();
      core::CoreError err = api_error_from_response(status, body, paths, error_type);
      err.api()->request_id = std::move(request_id);
      err.api()->retry_after_ms = retry_after;
      if (request.recording) {
        report_exchange(request, attempt, latency, core::fmt_core_error(err),
                        response_record_new(status, std::move(header_list), body));
      }
      if (!err.api()->is_retryable) co_return err;
      last_error = std::move(err);
    } else {
      if (request.recording) {
        report_exchange(request, attempt, latency, core::fmt_core_error(*failure), std::nullopt);
      }
      last_error = std::move(*failure);
    }

    // The retry decision.
    const std::uint16_t status_field = last_status.value_or(0);
    const auto* api = last_error.api();
    if (last_error.kind() == core::ErrorKind::Aborted) co_return last_error;
    if (!api || !api->is_retryable || attempt >= retry.max_retries) {
      WELKO_LOG(core::LogLevel::Error, core::kHttpLogTarget, sp, "failed", {"status", status_field},
                {"attempts", attempt + 1}, {"reason", retry_reason_name(last_error.kind())});
      co_return last_error;
    }
    const std::uint64_t delay = retry_delay_ms(backoff, api->retry_after_ms, draw);
    WELKO_LOG(core::LogLevel::Warn, core::kHttpLogTarget, sp, "retry", {"attempt", attempt + 1},
              {"max_retries", retry.max_retries}, {"status", status_field}, {"delay_ms", delay},
              {"reason", retry_reason_name(last_error.kind())});
    if (span) span->record({"attempt", attempt + 1});
    // Delays are below the i64 millisecond range by construction; cap what a timer can hold.
    const auto wait = std::chrono::milliseconds(
        std::min<std::uint64_t>(delay, static_cast<std::uint64_t>(kI64Max) / 1000000));
    auto slept = co_await sleep_or_abort(wait, request.abort);
    if (cancelled_from_outside(co_await boost::asio::this_coro::cancellation_state))
      co_return core::CoreError::aborted();
    if (!slept.ok()) co_return std::move(slept).error();
    backoff = grow_backoff(backoff, retry.multiplier);
  }
}

}  // namespace welko::transport
