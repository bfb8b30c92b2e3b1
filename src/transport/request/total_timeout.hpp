#pragma once
// with_total_timeout: a whole-call deadline around an HTTP send, shared by the non-streamed and the
// streamed path.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/result.hpp"

namespace welko::transport {

// Runs `work` with a deadline `total_ms` after `from`. Yields the work's own result when it ends
// first (a result ready as the deadline passes wins); Timeout "total timeout" when total_ms is 0
// and InvalidArgument "timeout value {n}ms is too large" when the deadline does not fit the
// monotonic clock, in both cases without starting the work; Timeout "total timeout after {n}ms"
// when the deadline comes first, the work then cancelled and dropped unreported. Runs on the
// awaiting coroutine's executor and never blocks a thread. Defined for T = HttpResponse and
// HttpStreamResponse.
template <class T>
boost::asio::awaitable<core::Result<T>> with_total_timeout(
    boost::asio::awaitable<core::Result<T>> work, std::uint64_t total_ms,
    std::chrono::steady_clock::time_point from);

// Like with_total_timeout for the wait of a streamed call up to its response, under two limits:
// `first_chunk_ms` after `from` the work is cancelled and Timeout "first chunk timeout" yielded
// (the same text as when the first body chunk is late), and, when `total_ms` is given, the fixed
// total deadline `total_ms` after `from` ends it with core::total_timeout_error ("total timeout
// after {n}ms"); of the two, the one that passes first is named, of equal ones the first-chunk one.
// A server that never sends its head, or sends it or an error body byte by byte, is thus bounded.
// Time in which the awaiting coroutine's context is left undriven by its consumer
// (core::DrivePauses) after `from` moves the first-chunk deadline later and never the total one:
// the caller's pause is not the server's silence, but it is part of the call. `undriven_at_from`:
// the context's undriven time at `from` (core::undriven_time), as StreamTimeouts takes it. total_ms
// 0, a limit already past and a deadline the clock cannot represent (InvalidArgument,
// core::deadline_after) end the wait without starting the work. Defined for HttpStreamResponse.
template <class T>
boost::asio::awaitable<core::Result<T>> with_first_chunk_timeout(
    boost::asio::awaitable<core::Result<T>> work, std::uint64_t first_chunk_ms,
    std::optional<std::uint64_t> total_ms, std::chrono::steady_clock::time_point from,
    std::chrono::steady_clock::duration undriven_at_from);

}  // namespace welko::transport
