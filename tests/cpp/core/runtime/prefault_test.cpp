#include "core/runtime/prefault.hpp"

#include <gtest/gtest.h>

#include <string>

namespace welko::core {
namespace {

// The pages are mapped around text already in the buffer: neither that text nor what is written
// afterwards may be disturbed, whatever the size (below and above the prefault threshold).
TEST(ReservePrefaulted, KeepsTheTextAndGivesTheRoom) {
  for (const std::size_t bytes : {std::size_t{100}, std::size_t{3} << 20}) {
    SCOPED_TRACE(bytes);
    std::string out = "prefix";
    reserve_prefaulted(out, bytes);
    EXPECT_GE(out.capacity(), bytes);
    EXPECT_EQ(out, "prefix");
    const std::string tail(bytes - out.size(), 'x');
    out += tail;
    EXPECT_EQ(out.size(), bytes);
    EXPECT_EQ(out.compare(0, 6, "prefix"), 0);
    EXPECT_EQ(out.compare(6, std::string::npos, tail), 0);
  }
}

}  // namespace
}  // namespace welko::core
