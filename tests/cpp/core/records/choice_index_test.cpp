#include "core/records/choice_index.hpp"

#include <gtest/gtest.h>

#include <span>

#include "core/json/json_reader.hpp"

namespace welko::core {
namespace {

// The index as services and gateways write it: only a number other than zero, bare or as the
// whole text of a string, is another answer.
TEST(IsFirstChoice, OnlyANonZeroNumberNamesAnotherAnswer) {
  static const char* const kFirst[] = {
      "0",    "0.0",  "-0.0",  "-0",         "0e5", R"("0")", R"("")",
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
  // A string whose whole text is a JSON number is that number; any other string is the first
  // answer (whitespace, "+", leading zeros, a bare "." or "e", or out of a double's range: the
  // JSON reader reads 1e-400 as 0 and refuses 1e400 as a number).
  static const char* const kFirstStrings[] = {
      R"("-0")",  R"("0.0")", R"("0e5")",    R"(" 1")",    R"("1 ")",     R"("+1")",  R"("01")",
      R"("1.")",  R"(".5")",  R"("0x1")",    R"("1e")",    R"("-")",      R"("one")", R"("1,2")",
      R"("inf")", R"("NaN")", R"("1e-400")", R"("1e400")", R"("-1e400")",
  };
  // Guards the fault where a string index never named another answer, so that an n=2 stream
  // indexed "0" and "1" spliced both answers into one text. The last is escaped: its value counts.
  static const char* const kOtherStrings[] = {
      R"("1")",      R"("2")",      R"("-1")",
      R"("0.5")",    R"("1.0")",    R"("2E0")",
      R"("1e-5")",   R"("5e-324")", R"("18446744073709551616")",
      R"("\u0031")",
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
  check(kFirstStrings, true);
  check(kOtherStrings, false);
  EXPECT_TRUE(is_first_choice(nullptr));
  EXPECT_TRUE(is_first_choice(std::optional<boost::json::value>()));
}

}  // namespace
}  // namespace welko::core
