#include "core/time/rfc3339.hpp"

#include <cstdio>

#include "core/time/calendar.hpp"

namespace welko::core {

std::optional<std::string> format_rfc3339_seconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t secs = seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinTimestampYear || date.year > kMaxTimestampYear) return std::nullopt;
  const unsigned h = static_cast<unsigned>(secs / 3600);
  const unsigned m = static_cast<unsigned>(secs % 3600 / 60);
  const unsigned s = static_cast<unsigned>(secs % 60);
  // Years outside 0..9999 carry their sign and at least four digits ("+10000", "-0001").
  const char* sign = date.year < 0 ? "-" : (date.year > 9999 ? "+" : "");
  const long long year = date.year < 0 ? -static_cast<long long>(date.year) : date.year;
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02u:%02u:%02u+00:00", sign,
                              year, date.month, date.day, h, m, s);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace welko::core
