/*
 * Tests two pure parsers against tables of inputs. parse_http_date turns an HTTP date in any of
 * three layouts into seconds since 1970, or nothing. retry_after_from_headers turns a
 * retry-after-ms value or, failing that, a retry-after value into milliseconds counted from a
 * pinned clock. SCOPED_TRACE names the input of any failing row.
 */
#include "transport/request/http_date.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace welko::transport {
namespace {

using std::chrono::system_clock;

TEST(HttpDate, ThreeFormsAndRefusals) {
  constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The first three rows write one instant in the three accepted layouts, and all three must
  // agree. The refusals cover a weekday that does not match the date, a zone other than GMT, a
  // one-digit day, hour 24, minute 60, 29 February of a non-leap year, an instant before 1970, an
  // unknown month, an empty string and an ISO form.
  static const Case kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},  // two-digit year below 70 is 20xx
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},  // before 1970
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_date(c.text), c.want);
  }
}

TEST(RetryAfter, HeadersInOrderOfPreference) {
  // Pinned clock: 1994-11-06 08:49:30.250 UTC.
  const auto now = system_clock::time_point(std::chrono::milliseconds(784111770250));
  using O = std::optional<std::string_view>;
  // A millisecond value beyond the int64 range saturates to these limits, in either sign.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    O ms;
    O secs;
    std::optional<std::int64_t> want;
  };
  // retry-after-ms is tried first, and retry-after only when it gives no finite number. A date
  // gives its distance from now: 08:49:37.000 minus 08:49:30.250 is 6750, and an instant already
  // passed gives a negative count such as -250. A finite but non-number retry-after is not tried
  // as a date either.
  static const Case kCases[] = {
      {"1500", std::nullopt, 1500},
      {" 12.9 ", std::nullopt, 12},   // trimmed, truncated
      {"-3.7", std::nullopt, -3},     // truncated toward zero
      {"1e300", std::nullopt, kMax},  // saturates
      {"-1e300", std::nullopt, kMin},
      {"+5", std::nullopt, 5},
      {"+-5", "7", 7000},  // two signs: no number, falls back
      {"++5", "7", 7000},
      {std::nullopt, "+-1", std::nullopt},  // neither a number nor a date
      {"inf", "2", 2000},                   // not finite: falls back to retry-after
      {"nan", std::nullopt, std::nullopt},
      {"abc", "1.5", 1500},  // unreadable: falls back
      {std::nullopt, "120", 120000},
      {std::nullopt, "0.0015", 1},
      {std::nullopt, "inf", std::nullopt},  // a number, not finite: nothing, no date attempt
      {std::nullopt, "1e400", std::nullopt},
      {std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", 6750},
      {std::nullopt, "Sun, 06 Nov 1994 08:49:30 GMT", -250},          // passed: negative
      {std::nullopt, "Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // bad weekday
      {std::nullopt, "", std::nullopt},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.ms.value_or("<none>")) + " / " +
                 std::string(c.secs.value_or("<none>")));
    EXPECT_EQ(retry_after_from_headers(c.ms, c.secs, now), c.want);
  }
}

}  // namespace
}  // namespace welko::transport
