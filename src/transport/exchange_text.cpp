/*
 * UTF-8 handling for exchanged text: check_utf8 finds the first bad sequence, utf8_lossy replaces
 * bad sequences with kReplacementChar, and truncate_at_char_boundary cuts without splitting a
 * character. The checker and the lossy copy share one scan: skip_ascii jumps over ASCII, then
 * check_seq checks one multibyte sequence and returns its length, or 0 with the error in a
 * Utf8Error. In that error, valid_up_to is where the sequence starts, and error_len is either the
 * length of the bad prefix or empty when the input ends inside the sequence.
 */
#include "transport/exchange_text.hpp"

#include <cstdint>
#include <cstring>

namespace welko::transport {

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
// fills `err`. The second-byte ranges exclude overlong forms and surrogates.
std::size_t check_seq(const unsigned char* p, std::size_t n, std::size_t i, Utf8Error& err) {
  const unsigned char first = p[i];
  const int w = char_width(first);
  err.valid_up_to = i;
  // True when byte i+k exists: with n=5 and i=3, need(1) is true (4<5) and need(2) is false.
  auto need = [&](std::size_t k) { return i + k < n; };
  switch (w) {
    case 2:
      if (!need(1)) {
        // An empty error_len marks input that ends mid-sequence, which utf8_error_text reports as
        // incomplete.
        err.error_len.reset();
        return 0;
      }
      if (!is_cont(p[i + 1])) {
        err.error_len = 1;
        return 0;
      }
      return 2;
    case 3: {
      if (!need(1)) {
        err.error_len.reset();
        return 0;
      }
      const unsigned char b = p[i + 1];
      // For example, ED A0 80 is refused here with error_len 1, so only ED is counted as bad.
      bool ok = (first == 0xE0)   ? (b >= 0xA0 && b <= 0xBF)
                : (first == 0xED) ? (b >= 0x80 && b <= 0x9F)
                                  : is_cont(b);
      if (!ok) {
        err.error_len = 1;
        return 0;
      }
      if (!need(2)) {
        err.error_len.reset();
        return 0;
      }
      if (!is_cont(p[i + 2])) {
        // error_len is the count of bytes before the offending one: for E2 82 41 it is 2, so a
        // lossy copy replaces E2 82 and goes on at 41.
        err.error_len = 2;
        return 0;
      }
      return 3;
    }
    case 4: {
      if (!need(1)) {
        err.error_len.reset();
        return 0;
      }
      const unsigned char b = p[i + 1];
      // With an F4 lead, the upper limit 0x8F stops code points above U+10FFFF.
      bool ok = (first == 0xF0)   ? (b >= 0x90 && b <= 0xBF)
                : (first == 0xF4) ? (b >= 0x80 && b <= 0x8F)
                                  : is_cont(b);
      if (!ok) {
        err.error_len = 1;
        return 0;
      }
      if (!need(2)) {
        err.error_len.reset();
        return 0;
      }
      if (!is_cont(p[i + 2])) {
        err.error_len = 2;
        return 0;
      }
      if (!need(3)) {
        err.error_len.reset();
        return 0;
      }
      if (!is_cont(p[i + 3])) {
        err.error_len = 3;
        return 0;
      }
      return 4;
    }
    // A lone continuation byte or a lead byte that is never valid is one bad byte.
    default:
      err.error_len = 1;
      return 0;
  }
}

// Skips ASCII eight bytes at a time: bodies are mostly ASCII and this is the hot loop.
std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    // A byte with its high bit set stops the word loop; the byte loop below then finds its exact
    // position.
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
    // Output is only built once an error is seen, and valid input never allocates it here.
    if (out.empty()) out.reserve(n + 8);
    out.append(bytes.data() + run_start, i - run_start);
    out.append(kReplacementChar);
    i += err.error_len ? *err.error_len : (n - i);  // an incomplete tail is one replacement
    run_start = i;
  }
  // Each replacement moves i forward by at least one byte, so run_start stays 0 only when nothing
  // was replaced.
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

std::string cut_for_record(std::string text) {
  text.resize(truncate_at_char_boundary(text, kRecordedBodyLimit));
  return text;
}

}  // namespace welko::transport
