#include "core/json/byte_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace welko::core::json {
namespace {

template <bool kStopAtNonAscii>
std::size_t naive_find(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (kStopAtNonAscii && c >= 0x80)) return i;
  }
  return s.size();
}

// Every length around the block sizes (the word, the overlapping tails, the 16- and 64-byte
// steps), with no byte to stop at and with one or two at each place, gives the first one: a tail
// read twice must neither miss a byte nor report a later one first. The string sits at an odd
// offset inside a larger buffer whose bytes beyond it are all special, so a read past its end
// shows as a wrong answer.
TEST(ByteScan, FindsTheFirstSpecialByteAtEveryPlace) {
  const char specials[] = {'"', '\\', '\x00', '\x01', '\x1F', '\x7F', '\x80', '\xFF'};
  for (std::size_t n = 0; n <= 140; ++n) {
    for (char special : specials) {
      for (std::size_t at = 0; at <= n; ++at) {  // at == n: none inside
        for (std::size_t second = at; second <= n; second += 5) {
          std::string s(n, 'a');
          if (at < n) s[at] = special;
          if (second < n) s[second] = '"';
          std::string buffer = "\x01" + s + std::string(70, '"');
          const char* p = buffer.data() + 1;
          SCOPED_TRACE(testing::Message()
                       << "n=" << n << " at=" << at << " second=" << second
                       << " special=" << int(static_cast<unsigned char>(special)));
          EXPECT_EQ(static_cast<std::size_t>(find_json_special<false>(p, p + n) - p),
                    naive_find<false>(s));
          EXPECT_EQ(static_cast<std::size_t>(find_json_special<true>(p, p + n) - p),
                    naive_find<true>(s));
        }
      }
    }
  }
}

}  // namespace
}  // namespace welko::core::json
