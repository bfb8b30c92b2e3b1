#include "core/text/text_helpers.hpp"

#include <cstdint>

namespace welko::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

// Decodes the character starting at `i`; its length in `len` (0 when the bytes are not valid).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 0;
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // The lead byte sets the length: 0xC0-0xDF two, 0xE0-0xEF three, 0xF0 and above four. A
  // continuation byte 0x80-0xBF, or a sequence running past the end, decodes as invalid.
  std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (need == 0 || i + need > s.size()) return 0;
  // Keeps the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07 for four.
  std::uint32_t cp = c & (0x3F >> (need - 1));
  for (std::size_t k = 1; k < need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = need;
  return cp;
}

// Start of the character that ends at `end` (exclusive), or `end` when none decodes.
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t i = end;
  // Steps back at most four bytes, to the first byte that is not a continuation byte.
  while (i > 0 && end - i < 4) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  }
  return end;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers U+2000 through U+200A, the range the cases above leave out.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    std::uint32_t cp = decode_at(text, i, len);
    if (len == 0) {  // not UTF-8: show the byte itself escaped
      append_unicode_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          append_unicode_escape(out, cp);
        } else {
          // Other characters are copied as their original bytes, not encoded again.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    std::uint32_t cp = decode_at(text, begin, len);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = char_start_before(text, end);
    if (start == end) break;
    std::size_t len = 0;
    std::uint32_t cp = decode_at(text, start, len);
    // The character found must end exactly at end; one cut short, or one running past end, stops
    // the trimming.
    if (len != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace welko::core
