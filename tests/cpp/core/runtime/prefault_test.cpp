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

// The room is made around what the buffer holds, below and above the size from which the block is
// made anew with huge pages, from an empty buffer and from one with room already.
TEST(ReserveLarge, KeepsTheTextAndGivesTheRoom) {
  for (const std::size_t bytes : {std::size_t{100}, std::size_t{3} << 20, kOwnMappingBytes + 5}) {
    for (const std::size_t held : {std::size_t{0}, std::size_t{6}, std::size_t{70}}) {
      SCOPED_TRACE(std::to_string(bytes) + " " + std::to_string(held));
      std::string out(held, 'p');
      reserve_large(out, bytes);
      EXPECT_GE(out.capacity(), bytes);
      EXPECT_EQ(out, std::string(held, 'p'));
      const char* data = out.data();
      out.append(bytes - held, 'x');
      EXPECT_EQ(out.data(), data);  // no growth while filling the room
      EXPECT_EQ(out.find_first_not_of('p'), held);
    }
  }
}

}  // namespace
}  // namespace welko::core
