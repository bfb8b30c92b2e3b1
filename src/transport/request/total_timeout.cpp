#include "transport/request/total_timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "core/runtime/drive_pauses.hpp"
#include "core/runtime/race.hpp"
#include "core/time/deadline.hpp"
#include "transport/http/http_request.hpp"
#include "transport/stream/stream_response.hpp"

namespace welko::transport {

using core::race_operators::operator||;

namespace {

// Which limit of a head wait passed first.
enum class HeadLimit : std::uint8_t { FirstChunk, Total };

// Waits until the first-chunk deadline `first_chunk`, moved later by the time the awaiting
// coroutine's context has spent undriven since the call's start (core::DrivePauses; it had
// `undriven_at_start` then), or the fixed `total` deadline, whichever comes first, and says which
// (of equal ones, the first-chunk one): a consumer that pauses a stream it drives does not spend
// the server's first-chunk time, but its pause counts against the whole call. Ends early when
// cancelled (the answer then is not used).
boost::asio::awaitable<HeadLimit> head_deadline(
    std::chrono::steady_clock::time_point first_chunk,
    std::optional<std::chrono::steady_clock::time_point> total,
    std::chrono::steady_clock::duration undriven_at_start) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await boost::asio::this_coro::executor;
  const core::DrivePauses* pauses = core::drive_pauses_of(ex);
  boost::asio::steady_timer timer(ex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point at =
        core::later_by(first_chunk, core::undriven_time(pauses, now) - undriven_at_start);
    // A drive that comes late (after a pause) may find both passed: the earlier one is named.
    const bool total_first = total && *total < at;
    const Clock::time_point next = total_first ? *total : at;
    if (now >= next) co_return total_first ? HeadLimit::Total : HeadLimit::FirstChunk;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return HeadLimit::FirstChunk;
  }
}

}  // namespace

template <class T>
boost::asio::awaitable<core::Result<T>> with_total_timeout(
    boost::asio::awaitable<core::Result<T>> work, std::uint64_t total_ms,
    std::chrono::steady_clock::time_point from) {
  if (total_ms == 0) co_return core::total_timeout_error(0);
  auto deadline = core::deadline_after(from, total_ms);
  if (!deadline.ok()) co_return std::move(deadline).error();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
  // Named operands: g++ 12 mishandles temporaries inside a co_await expression.
  auto expired = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto race = std::move(work) || std::move(expired);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return core::total_timeout_error(total_ms);
}

template <class T>
boost::asio::awaitable<core::Result<T>> with_first_chunk_timeout(
    boost::asio::awaitable<core::Result<T>> work, std::uint64_t first_chunk_ms,
    std::optional<std::uint64_t> total_ms, std::chrono::steady_clock::time_point from,
    std::chrono::steady_clock::duration undriven_at_from) {
  if (total_ms && *total_ms == 0) co_return core::total_timeout_error(0);
  std::optional<std::chrono::steady_clock::time_point> total;
  if (total_ms) {
    auto at = core::deadline_after(from, *total_ms);
    if (!at.ok()) co_return std::move(at).error();
    total = *at;
  }
  auto first_chunk = core::deadline_after(from, first_chunk_ms);
  if (!first_chunk.ok()) co_return std::move(first_chunk).error();
  // A limit passed already: the work is not started.
  const auto now = std::chrono::steady_clock::now();
  if (now >= *first_chunk) co_return core::CoreError::timeout("first chunk timeout");
  if (total && now >= *total) co_return core::total_timeout_error(*total_ms);
  // Named operands: g++ 12 mishandles temporaries inside a co_await expression.
  auto expired = head_deadline(*first_chunk, total, undriven_at_from);
  auto race = std::move(work) || std::move(expired);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (std::get<1>(r) == HeadLimit::Total) co_return core::total_timeout_error(*total_ms);
  co_return core::CoreError::timeout("first chunk timeout");
}

template boost::asio::awaitable<core::Result<HttpStreamResponse>> with_first_chunk_timeout(
    boost::asio::awaitable<core::Result<HttpStreamResponse>>, std::uint64_t,
    std::optional<std::uint64_t>, std::chrono::steady_clock::time_point,
    std::chrono::steady_clock::duration);

template boost::asio::awaitable<core::Result<HttpResponse>> with_total_timeout(
    boost::asio::awaitable<core::Result<HttpResponse>>, std::uint64_t,
    std::chrono::steady_clock::time_point);
template boost::asio::awaitable<core::Result<HttpStreamResponse>> with_total_timeout(
    boost::asio::awaitable<core::Result<HttpStreamResponse>>, std::uint64_t,
    std::chrono::steady_clock::time_point);

}  // namespace welko::transport
