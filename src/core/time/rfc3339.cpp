#include "core/time/rfc3339.hpp"

#include <charconv>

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
  // Laid out by hand: snprintf costs more than the rest of a reply's mapping put together.
  // Years outside 0..9999 carry their sign and at least four digits ("+10000", "-0001").
  std::string out;
  out.reserve(32);
  if (date.year < 0) out.push_back('-');
  if (date.year > 9999) out.push_back('+');
  const std::uint64_t year = date.year < 0 ? static_cast<std::uint64_t>(-date.year)
                                           : static_cast<std::uint64_t>(date.year);
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, year);
  (void)ec;  // 24 places hold any 64-bit value
  for (auto n = end - digits; n < 4; ++n) out.push_back('0');
  out.append(digits, end);
  const auto two = [&out](char sep, unsigned v) {
    out.push_back(sep);
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  two('-', date.month);
  two('-', date.day);
  two('T', h);
  two(':', m);
  two(':', s);
  out.append("+00:00");
  return out;
}

}  // namespace welko::core
