#include "core/text/percent_encode.hpp"

#include <gtest/gtest.h>

namespace welko::core {
namespace {

TEST(PercentEncode, SegmentTable) {
  struct Case {
    std::string_view text;
    std::string_view also_kept;
    std::string_view out;
  };
  static const Case kCases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a/b?c#d%e f", "", "a%2Fb%3Fc%23d%25e%20f"},
      {"v1:0@x", ":", "v1:0%40x"},
      {"\xc3\xa9\x7f", "", "%C3%A9%7F"},  // non-ASCII and DEL, upper-case hex
      {".", "", "%2E"},
      {"..", ":", "%2E%2E"},
      {"...", "", "..."},  // only the two dot segments are special
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_path_segment(c.text, c.also_kept), c.out);
  }
  // A whole path keeps its separators and its dot segments.
  EXPECT_EQ(percent_encode("/a b/../c", "/"), "/a%20b/../c");
}

}  // namespace
}  // namespace welko::core
