/*
 * Percent-encodes text byte by byte. Unreserved ASCII characters and the bytes listed in also_kept
 * pass through, and every other byte becomes '%' and two upper-case hex digits; the path-segment
 * form also escapes dot segments.
 */
#include "core/text/percent_encode.hpp"

namespace welko::core {

std::string percent_encode(std::string_view text, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' ||
                      also_kept.find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one: a space (0x20) becomes "%20" and byte 0xC3
      // becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view text, std::string_view also_kept) {
  // Only the exact texts "." and ".." are rewritten; "..." or "a." go through percent_encode
  // unchanged.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text, also_kept);
}

}  // namespace welko::core
