/*
 * Tests the pure parts of the retry loop: the bound a retry-after hint and the backoff put on a
 * retry's wait, how the backoff starts and grows, and the names logged for error kinds. max_draw
 * returns bound - 1, the largest value a draw may give, so each expected delay is the bound minus
 * one.
 */
#include "transport/request/retry_loop.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace welko::transport {
namespace {

std::uint64_t max_draw(std::uint64_t bound) { return bound - 1; }

TEST(RetryDelay, BoundsAndRetryAfter) {
  struct Case {
    const char* name;
    std::int64_t backoff;
    std::optional<std::uint64_t> retry_after;
    std::uint64_t want_max;  // the largest delay the draw can give
  };
  // A hint is used only when it is below the cap, or below a backoff that has grown past it. A
  // hint of 0 gives 0.
  static const Case kCases[] = {
      {"backoff only", 2000, std::nullopt, 1999},
      {"retry-after-ms 1500 below cap", 2000, 1500, 1499},
      {"retry-after above backoff but below cap", 2000, 5000, 4999},
      {"120 s is not below cap nor backoff", 2000, 120000, 1999},
      {"120 s below a grown backoff", 240000, 120000, 119999},
      {"zero hint", 2000, 0, 0},
      {"sub-millisecond backoff", 0, std::nullopt, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_ms(c.backoff, c.retry_after, max_draw), c.want_max);
  }
  // With no draw function the routine draws on its own, and each of 1000 draws must stay below the
  // backoff of 7.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(retry_delay_ms(7, std::nullopt, nullptr), 7u);
}

TEST(RetryDelay, BackoffGrowth) {
  // Nanoseconds truncate to whole milliseconds, so 2'999'999 gives 2. Growth multiplies and
  // saturates at the int64 maximum.
  EXPECT_EQ(initial_backoff_ms(std::chrono::nanoseconds(2'999'999)), 2);
  EXPECT_EQ(initial_backoff_ms(std::chrono::seconds(2)), 2000);
  EXPECT_EQ(grow_backoff(2000, 2), 4000);
  EXPECT_EQ(grow_backoff(2000, 1), 2000);
  EXPECT_EQ(grow_backoff(2000, 0), 0);
  EXPECT_EQ(grow_backoff(std::numeric_limits<std::int64_t>::max() / 2 + 1, 2),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(retry_reason_name(core::ErrorKind::ApiCall), "api_call");
  EXPECT_EQ(retry_reason_name(core::ErrorKind::InvalidArgument), "invalid_argument");
  EXPECT_EQ(retry_reason_name(core::ErrorKind::Other), "other");
}

}  // namespace
}  // namespace welko::transport
