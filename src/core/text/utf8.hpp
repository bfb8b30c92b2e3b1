#pragma once
// UTF-8 checking with the error texts the decoders report, lossy decoding (each maximal invalid
// sequence becomes one U+FFFD), cutting at a character boundary, and the sequence-length and
// encoding primitives the scanners share. Pure; callable from any
// thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace welko::core {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence at valid_up_to; none when the input ends inside a sequence.
  std::optional<std::size_t> error_len;
};

// None when `bytes` is valid UTF-8, else where and how it first fails.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index
// {}".
std::string utf8_error_text(const Utf8Error& error);

// `bytes` decoded as UTF-8, each invalid sequence replaced by U+FFFD. Valid input is copied once.
std::string utf8_lossy(std::string_view bytes);

// The largest length <= max_len at which `text` can be cut without splitting a UTF-8 character
// (the whole length when it fits; 0 when no such boundary exists).
std::size_t truncate_at_char_boundary(std::string_view text, std::size_t max_len);

// The length a lead byte announces: 1 for ASCII and for a byte that starts no sequence (a stray
// continuation byte, so that a scan over malformed text still advances), else 2 to 4 by its high
// bits. Validates nothing.
inline std::size_t utf8_lead_length(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Length of the well-formed UTF-8 sequence at `p` (whose first byte is >= 0x80; `e` ends the text),
// 0 when there is none: overlong forms, UTF-16 surrogates, code points above U+10FFFF and sequences
// cut short all fail. Inline because the JSON reader's string loop calls it.
inline std::size_t utf8_sequence_length(const char* p, const char* e) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (e - p <= i) return false;
    const auto b = static_cast<unsigned char>(p[i]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Appends `cp` (a scalar value, at most U+10FFFF) to `out` encoded as UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace welko::core
