#include "core/time/deadline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace welko::core {
namespace {

TEST(Deadline, CheckedAtTheClocksEnd) {
  // The boundary itself, against a pinned clock reading.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const std::uint64_t max_ms = static_cast<std::uint64_t>(
      (std::numeric_limits<std::int64_t>::max() - t0.time_since_epoch().count()) / 1'000'000);
  EXPECT_TRUE(checked_deadline(t0, max_ms));
  EXPECT_FALSE(checked_deadline(t0, max_ms + 1));
  // The refusal every caller gives, from the same arithmetic.
  auto fits = deadline_after(t0, max_ms);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, *checked_deadline(t0, max_ms));
  auto refused = deadline_after(t0, max_ms + 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().message(),
            "timeout value " + std::to_string(max_ms + 1) + "ms is too large");
}

}  // namespace
}  // namespace welko::core
