#include "engine/recording/lost_calls.hpp"

#include <gtest/gtest.h>

#include <string>

namespace welko::engine {
namespace {

TEST(LostCalls, RemembersEachCallOnceAndForgetsTheOldestWhenFull) {
  LostCalls lost;
  EXPECT_TRUE(lost.empty());
  EXPECT_FALSE(lost.contains("a"));
  EXPECT_TRUE(lost.add("a"));
  EXPECT_FALSE(lost.add("a"));  // counted once
  EXPECT_TRUE(lost.contains("a"));
  EXPECT_FALSE(lost.contains("b"));
  for (std::size_t i = 1; i < kLostCallsKept; ++i)
    EXPECT_TRUE(lost.add("call-" + std::to_string(i)));
  EXPECT_TRUE(lost.contains("a"));  // the ring is full, nothing forgotten yet
  EXPECT_TRUE(lost.add("one more"));
  EXPECT_FALSE(lost.contains("a"));  // the oldest made room
  EXPECT_TRUE(lost.contains("call-1"));
  EXPECT_TRUE(lost.contains("one more"));
}

}  // namespace
}  // namespace welko::engine
