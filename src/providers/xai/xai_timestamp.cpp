/*
 * Writes RFC 3339 text by taking core::format_rfc3339_seconds and inserting a fraction before its
 * offset; unix_seconds_to_rfc3339 passes it a whole-second count.
 */
#include "providers/xai/xai_timestamp.hpp"

#include <cstdio>

#include "core/time/rfc3339.hpp"

namespace welko::providers::xai {

std::optional<std::string> format_rfc3339(std::int64_t seconds, std::uint32_t nanos) {
  std::optional<std::string> text = core::format_rfc3339_seconds(seconds);
  if (!text || nanos == 0) return text;
  char fraction[16];
  int n = 0;
  // The shortest exact width wins: 500000000 gives ".500", 2000 gives ".000002", and 1500 gives
  // ".000001500".
  if (nanos % 1000000 == 0) {
    n = std::snprintf(fraction, sizeof fraction, ".%03u", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    n = std::snprintf(fraction, sizeof fraction, ".%06u", nanos / 1000);
  } else {
    n = std::snprintf(fraction, sizeof fraction, ".%09u", nanos);
  }
  // The seconds writer always ends in the six-character offset "+00:00".
  text->insert(text->size() - 6, fraction, static_cast<std::size_t>(n));
  return text;
}

std::optional<std::string> unix_seconds_to_rfc3339(std::optional<std::uint64_t> seconds) {
  if (!seconds) return std::nullopt;
  return format_rfc3339(static_cast<std::int64_t>(*seconds), 0);
}

}  // namespace welko::providers::xai
