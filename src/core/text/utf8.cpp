#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace welko::core {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Width of a sequence by its first byte; 0 for bytes that never start one (0x80..0xC1, 0xF5..).
int char_width(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

// Checks one sequence starting at i (a non-ASCII first byte). Returns its length when valid, else
// fills `err`: `error_len` is the count of bytes that belong to the bad sequence, none when the
// text ends inside it. The second-byte range excludes overlong forms (E0, F0) and surrogates (ED)
// and stops above U+10FFFF (F4); every later byte is a plain continuation byte.
std::size_t check_seq(const unsigned char* p, std::size_t n, std::size_t i, Utf8Error& err) {
  const unsigned char first = p[i];
  const int w = char_width(first);
  err.valid_up_to = i;
  if (w < 2) {
    err.error_len = 1;
    return 0;
  }
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (first == 0xE0) {
    lo = 0xA0;
  } else if (first == 0xED) {
    hi = 0x9F;
  } else if (first == 0xF0) {
    lo = 0x90;
  } else if (first == 0xF4) {
    hi = 0x8F;
  }
  for (int k = 1; k < w; ++k) {
    if (i + k >= n) {
      err.error_len.reset();
      return 0;
    }
    const unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : !is_cont(b)) {
      err.error_len = static_cast<std::size_t>(k);
      return 0;
    }
  }
  return static_cast<std::size_t>(w);
}

// Skips ASCII eight bytes at a time: bodies are mostly ASCII and this is the hot loop.
std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  Utf8Error err;
  while (true) {
    i = skip_ascii(p, n, i);
    if (i >= n) return std::nullopt;
    const std::size_t len = check_seq(p, n, i, err);
    if (len == 0) return err;
    i += len;
  }
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  std::size_t i = 0;
  std::size_t run_start = 0;  // start of the valid run not yet copied
  Utf8Error err;
  while (true) {
    i = skip_ascii(p, n, i);
    if (i >= n) break;
    const std::size_t len = check_seq(p, n, i, err);
    if (len != 0) {
      i += len;
      continue;
    }
    if (out.empty()) out.reserve(n + 8);
    out.append(bytes.data() + run_start, i - run_start);
    out.append(kReplacementChar);
    i += err.error_len ? *err.error_len : (n - i);  // an incomplete tail is one replacement
    run_start = i;
  }
  if (run_start == 0) return std::string(bytes);
  out.append(bytes.data() + run_start, n - run_start);
  return out;
}

std::size_t truncate_at_char_boundary(std::string_view text, std::size_t max_len) {
  if (text.size() <= max_len) return text.size();
  std::size_t cut = max_len;
  while (cut > 0 && is_cont(static_cast<unsigned char>(text[cut]))) --cut;
  return cut;
}

}  // namespace welko::core
