#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace welko::core {
namespace {

// The strict sequence length the JSON reader uses, against the checker's verdict on the same
// bytes: they must agree on every well-formed and malformed lead.
TEST(Utf8, SequenceLengthAgreesWithTheChecker) {
  static const struct {
    std::string bytes;
    std::size_t length;  // 0: not a well-formed sequence
  } kCases[] = {
      {"\xC2\xA0", 2},
      {"\xDF\xBF", 2},
      {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3},
      {"\xEF\xBF\xBD", 3},
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xC0\x80", 0},
      {"\xC1\xBF", 0},  // overlong
      {"\xE0\x9F\xBF", 0},
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},
      {"\xF5\x80\x80\x80", 0},  // above U+10FFFF
      {"\x80", 0},
      {"\xE2\x82", 0},
      {"\xF0\x9F\x98", 0},  // cut short
      {"\xC3\x28", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const char* p = c.bytes.data();
    EXPECT_EQ(utf8_sequence_length(p, p + c.bytes.size()), c.length);
    EXPECT_EQ(check_utf8(c.bytes).has_value(), c.length == 0);
  }
}

TEST(Utf8, AppendEncodesEachWidthAndLeadLengthReadsItBack) {
  static const struct {
    std::uint32_t cp;
    std::string bytes;
  } kCases[] = {
      {0x24, "$"},
      {0xA3, "\xC2\xA3"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x10348, "\xF0\x90\x8D\x88"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cp);
    std::string out;
    append_utf8(out, c.cp);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(utf8_lead_length(static_cast<unsigned char>(out[0])), out.size());
  }
  // A stray continuation byte still advances a lenient scan by one.
  EXPECT_EQ(utf8_lead_length(0x80), 1u);
}

}  // namespace
}  // namespace welko::core
