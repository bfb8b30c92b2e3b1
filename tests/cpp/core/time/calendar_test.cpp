/*
 * Checks conversion between proleptic Gregorian dates and day counts from 1970-01-01 in both
 * directions, with weekday 0 for Sunday. The dates run through negative years and years far beyond
 * std::chrono's range.
 */
#include "core/time/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace welko::core {
namespace {

TEST(CivilDate, RoundTripsAndKnownDays) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
    unsigned weekday;
  };
  // Year 0 and -1 count as ordinary years. 1600 is a leap year, while 2100 is not.
  static const Case kCases[] = {
      {1970, 1, 1, 0, 4},        {1969, 12, 31, -1, 3},      {2000, 2, 29, 11016, 2},
      {1994, 11, 6, 9075, 0},    {9999, 12, 31, 2932896, 5}, {1, 1, 1, -719162, 1},
      {0, 3, 1, -719468, 3},     {-1, 12, 31, -719529, 5},   {2100, 3, 1, 47541, 1},
      {1600, 2, 29, -135081, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
    EXPECT_EQ(civil_from_days(c.days), (CivilDate{c.year, c.month, c.day}));
    EXPECT_EQ(weekday_from_days(c.days), c.weekday);
  }
  // Far outside std::chrono::year's range.
  for (std::int64_t y : {std::int64_t{-4000000}, std::int64_t{123456789}}) {
    EXPECT_EQ(civil_from_days(days_from_civil(y, 7, 15)), (CivilDate{y, 7, 15}));
  }
  // 1900 is divisible by 100 but not by 400, so it has 28 days in February. 2000 is divisible by
  // 400, so it has 29.
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
}

}  // namespace
}  // namespace welko::core
