#pragma once
// RFC 3339 text of instants given as whole seconds since the Unix epoch.

#include <cstdint>
#include <optional>
#include <string>

namespace welko::core {

inline constexpr std::int64_t kMinTimestampYear = -262143;
inline constexpr std::int64_t kMaxTimestampYear = 262142;

// "1970-01-01T00:00:00+00:00" for `seconds` since the epoch (negative before 1970). Years outside
// 0..9999 carry their sign and at least four digits ("+10000", "-0001"); nothing when the year is
// outside kMinTimestampYear..kMaxTimestampYear. Pure.
std::optional<std::string> format_rfc3339_seconds(std::int64_t seconds);

}  // namespace welko::core
