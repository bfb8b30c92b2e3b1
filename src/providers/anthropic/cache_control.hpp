#pragma once
// Prompt-cache breakpoints: every block of one request's prompt goes through one tracker, which
// hands out the requested "cache_control" value, counts breakpoints across the whole request
// (the service accepts four) and turns each one it drops into a warning. Not thread-safe; one per
// prompt conversion.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/records/warning.hpp"

namespace welko::providers::anthropic {

inline constexpr std::uint32_t kMaxCacheBreakpoints = 4;

// The requested cache control of provider options: "anthropic" then "cacheControl", else
// "cache_control"; copied unchanged (a present null counts as a request).
std::optional<core::JsonValue> cache_control_of(const core::JsonValue* provider_options);

class CacheControlTracker {
 public:
  // The cache control to put on a block, or none. `context` names the place in warnings;
  // `can_hold` is false for blocks that take no breakpoint (thinking): a request there only warns.
  std::optional<core::JsonValue> validate(const core::JsonValue* provider_options,
                                          std::string_view context, bool can_hold);

  std::vector<core::Warning>& warnings() { return warnings_; }
  std::uint32_t breakpoints() const { return breakpoints_; }

 private:
  std::vector<core::Warning> warnings_;
  std::uint32_t breakpoints_ = 0;
};

}  // namespace welko::providers::anthropic
