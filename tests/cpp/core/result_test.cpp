// Reading the wrong alternative of a Result asserts. The suite is built with NDEBUG, so this file
// turns assertions back on for itself; the probe type is local to it, so no other translation
// unit instantiates the same Result with assertions off.
#undef NDEBUG
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace welko::core {
namespace {

struct Probe {
  std::string text;
};

TEST(ResultDeathTest, WrongAlternativeAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<Probe> error(CoreError::other("boom"));
  Result<Probe> value(Probe{"fine"});
  EXPECT_DEATH((void)error.value(), "value\\(\\) on a Result holding an error");
  EXPECT_DEATH((void)error->text, "value\\(\\) on a Result holding an error");
  EXPECT_DEATH((void)value.error(), "error\\(\\) on a Result holding a value");
  // The right alternatives read as before.
  EXPECT_EQ(value->text, "fine");
  EXPECT_EQ(error.error().message(), "boom");
}

}  // namespace
}  // namespace welko::core
