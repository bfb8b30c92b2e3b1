#include "core/records/choice_index.hpp"

#include <gtest/gtest.h>

#include <span>

#include "core/json/json_reader.hpp"

namespace welko::core {
namespace {

// The index as services and gateways write it: only a number other than zero is another answer.
TEST(IsFirstChoice, OnlyANonZeroNumberNamesAnotherAnswer) {
  static const char* const kFirst[] = {
      "0",    "0.0",  "-0.0",  "-0",         "0e5", R"("0")", R"("1")", R"("")",
      "null", "true", "false", R"({"a":1})", "{}",  "[1]",    "[]",
  };
  // The last is past u64, read as a double.
  static const char* const kOther[] = {
      "1",
      "2",
      "-1",
      "0.5",
      "1.0",
      "-0.25",
      "1e300",
      "5e-324",
      "18446744073709551615",
      "-9223372036854775808",
      "18446744073709551616",
  };
  auto check = [](std::span<const char* const> texts, bool first) {
    for (const char* text : texts) {
      SCOPED_TRACE(text);
      auto value = json::parse_value(text);
      ASSERT_TRUE(value.ok());
      EXPECT_EQ(is_first_choice(&*value), first);
      EXPECT_EQ(is_first_choice(std::optional<boost::json::value>(*value)), first);
    }
  };
  check(kFirst, true);
  check(kOther, false);
  EXPECT_TRUE(is_first_choice(nullptr));
  EXPECT_TRUE(is_first_choice(std::optional<boost::json::value>()));
}

}  // namespace
}  // namespace welko::core
