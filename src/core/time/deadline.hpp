#pragma once
// Deadlines on the monotonic clock from time-outs in milliseconds, the error a time-out too large
// for that clock is refused with, and the error a call's total time-out ends in. One request (the
// transport, HTTP and WebSocket alike) and a call over several models (the engine's router and
// mixture of agents) both bound a call by the caller's total_ms: they count it and report it alike
// from here, so a composite that runs out of time fails as a single model does.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/core_error.hpp"
#include "core/result.hpp"

namespace welko::core {

// now + ms as a steady_clock instant, or nothing when it cannot be represented. Pure.
std::optional<std::chrono::steady_clock::time_point> checked_deadline(
    std::chrono::steady_clock::time_point now, std::uint64_t ms);

// now + ms as checked_deadline gives it; InvalidArgument "timeout value {ms}ms is too large" when
// the clock cannot represent it. Every refusal of a time-out value is this one. Pure.
Result<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, std::uint64_t ms);

// `at` moved later by `by` (a duration that is not negative), saturating at the clock's end. Pure.
std::chrono::steady_clock::time_point later_by(std::chrono::steady_clock::time_point at,
                                               std::chrono::steady_clock::duration by);

// Timeout "total timeout after {n}ms" once a call's total_ms has passed; "total timeout" for
// total_ms 0, spent before anything started.
CoreError total_timeout_error(std::uint64_t total_ms);

}  // namespace welko::core
