/*
 * Turns millisecond time-outs into steady_clock deadlines and returns nothing, or an
 * InvalidArgument, when the instant cannot be represented. It also shifts instants later,
 * saturating at the clock's maximum, and builds the Timeout error for a spent total time-out.
 */
#include "core/time/deadline.hpp"

#include <limits>
#include <string>

namespace welko::core {

std::optional<std::chrono::steady_clock::time_point> checked_deadline(
    std::chrono::steady_clock::time_point now, std::uint64_t ms) {
  // steady_clock counts signed 64-bit nanoseconds: both the ms->ns product and the sum can
  // overflow.
  using Rep = std::chrono::steady_clock::duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kNsPerMs = 1'000'000;
  // Refuses any ms whose nanosecond product would pass the maximum, that is, anything above max /
  // 1,000,000.
  if (ms > static_cast<std::uint64_t>(kMax / kNsPerMs)) return std::nullopt;
  const Rep ns = static_cast<Rep>(ms) * kNsPerMs;
  const Rep base = now.time_since_epoch().count();
  // Only a positive base can push the sum past the maximum; with base 0 or below, any ns that
  // passed the check above fits.
  if (base > 0 && ns > kMax - base) return std::nullopt;
  return now + std::chrono::steady_clock::duration(ns);
}

Result<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, std::uint64_t ms) {
  if (auto at = checked_deadline(now, ms)) return *at;
  return CoreError::invalid_argument("timeout value " + std::to_string(ms) + "ms is too large");
}

std::chrono::steady_clock::time_point later_by(std::chrono::steady_clock::time_point at,
                                               std::chrono::steady_clock::duration by) {
  using Clock = std::chrono::steady_clock;
  // A zero or negative shift leaves at unchanged.
  if (by <= Clock::duration::zero()) return at;
  // Comparing against max - by keeps the check itself from overflowing.
  if (at > Clock::time_point::max() - by) return Clock::time_point::max();
  return at + by;
}

CoreError total_timeout_error(std::uint64_t total_ms) {
  if (total_ms == 0) return CoreError::timeout("total timeout");
  return CoreError::timeout("total timeout after " + std::to_string(total_ms) + "ms");
}

}  // namespace welko::core
