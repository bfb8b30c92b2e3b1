/*
 * Reads the requested prompt-cache setting from a part's provider options and decides, block by
 * block, whether it may be used, counting accepted breakpoints and recording a warning for each
 * one refused.
 */
#include "providers/anthropic/cache_control.hpp"

#include <string>

#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {

std::optional<core::JsonValue> cache_control_of(const core::JsonValue* provider_options) {
  if (!provider_options) return std::nullopt;
  const core::JsonValue* anthropic = member(*provider_options, "anthropic");
  if (!anthropic || !anthropic->is_object()) return std::nullopt;
  // When both spellings are present, the camelCase one wins.
  if (const core::JsonValue* v = member(*anthropic, "cacheControl")) return *v;
  if (const core::JsonValue* v = member(*anthropic, "cache_control")) return *v;
  return std::nullopt;
}

std::optional<core::JsonValue> CacheControlTracker::validate(
    const core::JsonValue* provider_options, std::string_view context, bool can_hold) {
  std::optional<core::JsonValue> requested = cache_control_of(provider_options);
  if (!requested) return std::nullopt;
  if (!can_hold) {
    warnings_.push_back(core::Warning::unsupported(
        "cache_control on non-cacheable context",
        "cache_control cannot be set on " + std::string(context) + ". It will be ignored."));
    return std::nullopt;
  }
  // Only requests on blocks that can hold one are counted, and the count rises before the check:
  // the fifth request makes breakpoints_ 5, fails 5 <= 4 and is warned about as "found 5". The
  // counter stops at its maximum instead of wrapping.
  if (breakpoints_ < UINT32_MAX) ++breakpoints_;
  if (breakpoints_ <= kMaxCacheBreakpoints) return requested;
  warnings_.push_back(core::Warning::unsupported(
      "cacheControl breakpoint limit",
      "Maximum " + std::to_string(kMaxCacheBreakpoints) + " cache breakpoints exceeded (found " +
          std::to_string(breakpoints_) + "). This breakpoint will be ignored."));
  return std::nullopt;
}

}  // namespace welko::providers::anthropic
