#include "core/text/text_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace welko::core {
namespace {

TEST(TextHelpers, TrimsUnicodeWhiteSpaceOnly) {
  static const struct {
    std::string text;
    std::string trimmed;
  } kCases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\xA0 key \xE3\x80\x80", "key"},  // U+00A0, U+3000
      {"\xE2\x80\x8A"
       "a b"
       "\xE2\x80\xA8",
       "a b"},                         // U+200A, U+2028
      {"\xC2\x85x\xE2\x80\xAF", "x"},  // U+0085, U+202F
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                       // U+200B is not white space
      {"\xFF \xFF", "\xFF \xFF"},  // invalid UTF-8 stops the trim
      {" \xC2", "\xC2"},           // cut-short character kept
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
  }
  EXPECT_TRUE(is_unicode_space(0x1680));
  EXPECT_FALSE(is_unicode_space(0x200B));
  EXPECT_FALSE(is_unicode_space(0x180E));  // no longer White_Space
}

}  // namespace
}  // namespace welko::core
