#include "core/time/rfc3339.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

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
  // Laid out by hand in a buffer and made a string once: snprintf costs more than the rest of a
  // reply's mapping put together, and a push_back per character checks the capacity each time.
  // Years outside 0..9999 carry their sign and at least four digits ("+10000", "-0001").
  char text[40];  // sign, up to six year digits, "-MM-DDThh:mm:ss+00:00"
  char* p = text;
  if (date.year < 0) *p++ = '-';
  if (date.year > 9999) *p++ = '+';
  const std::uint64_t year = date.year < 0 ? static_cast<std::uint64_t>(-date.year)
                                           : static_cast<std::uint64_t>(date.year);
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, year);
  (void)ec;  // 24 places hold any 64-bit value
  for (auto n = end - digits; n < 4; ++n) *p++ = '0';
  p = std::copy(digits, end, p);
  const auto two = [&p](char sep, unsigned v) {
    *p++ = sep;
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  two('-', date.month);
  two('-', date.day);
  two('T', h);
  two(':', m);
  two(':', s);
  constexpr std::string_view kZone = "+00:00";
  p = std::copy(kZone.begin(), kZone.end(), p);
  return std::string(text, p);
}

}  // namespace welko::core
