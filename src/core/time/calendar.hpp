#pragma once
// Calendar arithmetic on signed 64-bit day counts: std::chrono::year is too narrow for every input
// the date readers and writers meet (HTTP dates, RFC 3339 texts, log stamps).

#include <cstdint>

namespace welko::core {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (negative before). Valid for every date whose
// day count fits in int64 with room; callers keep years within +-10^15. Pure.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The inverse of days_from_civil. Pure.
CivilDate civil_from_days(std::int64_t days);
// 0 = Sunday .. 6 = Saturday. Pure.
unsigned weekday_from_days(std::int64_t days);
bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);

}  // namespace welko::core
