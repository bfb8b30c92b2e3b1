#include "providers/xai/xai_timestamp.hpp"

#include <gtest/gtest.h>

namespace welko::providers::xai {
namespace {

TEST(FormatRfc3339, Table) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;  // null: out of range
  };
  constexpr std::int64_t k20240102 = 1704164645;  // 2024-01-02T03:04:05Z
  const Case kCases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1000000000, 0, "2001-09-09T01:46:40+00:00"},
      {k20240102, 500000000, "2024-01-02T03:04:05.500+00:00"},
      {k20240102, 1000, "2024-01-02T03:04:05.000001+00:00"},
      {k20240102, 1, "2024-01-02T03:04:05.000000001+00:00"},
      {k20240102, 123456000, "2024-01-02T03:04:05.123456+00:00"},
      {k20240102, 999999999, "2024-01-02T03:04:05.999999999+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62167219201, 0, "-0001-12-31T23:59:59+00:00"},
      {8210266876799, 0, "+262142-12-31T23:59:59+00:00"},
      {8210266876800, 0, nullptr},
      {INT64_MIN, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    auto text = format_rfc3339(c.seconds, c.nanos);
    if (c.text) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_FALSE(text);
    }
  }
}

TEST(UnixSecondsToRfc3339, AbsentAndWrapped) {
  EXPECT_FALSE(unix_seconds_to_rfc3339(std::nullopt));
  EXPECT_EQ(unix_seconds_to_rfc3339(0), "1970-01-01T00:00:00+00:00");
  // 2^64 - 1 is read as -1: one second before the epoch.
  EXPECT_EQ(unix_seconds_to_rfc3339(UINT64_MAX), "1969-12-31T23:59:59+00:00");
  EXPECT_FALSE(unix_seconds_to_rfc3339(std::uint64_t{1} << 62));
}

}  // namespace
}  // namespace welko::providers::xai
