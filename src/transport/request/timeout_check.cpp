#include "transport/request/timeout_check.hpp"

#include <chrono>
#include <utility>

#include "core/records/generate_options.hpp"
#include "core/time/deadline.hpp"

namespace welko::transport {

core::Status validate_timeouts(const TimeoutValues& timeouts) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& value : {timeouts.total_ms, timeouts.first_chunk_ms, timeouts.chunk_ms}) {
    if (!value) continue;
    if (auto at = core::deadline_after(now, *value); !at.ok()) return std::move(at).error();
  }
  return core::ok_status();
}

core::Status validate_timeouts(const core::TimeoutConfiguration& timeouts) {
  return validate_timeouts(
      TimeoutValues{timeouts.total_ms, timeouts.first_chunk_ms, timeouts.chunk_ms});
}

}  // namespace welko::transport
