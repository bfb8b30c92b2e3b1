#pragma once
// The scan that the JSON reader and writer share over long string contents: finding the first byte
// that a JSON string cannot carry as it is. Pure; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace welko::core::json {

namespace detail {

template <bool kStopAtNonAscii>
constexpr bool is_special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || (kStopAtNonAscii && c >= 0x80);
}

// One bit per byte of `w` (its high bit) for the bytes to stop at: '"', '\\', below 0x20 and, when
// `kStopAtNonAscii`, 0x80 and above. Bits above the lowest set one may be false alarms (borrows
// of the subtraction); the lowest is always a byte to stop at.
template <bool kStopAtNonAscii, class Word>
constexpr Word word_marks(Word w) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ull);
  constexpr Word kHighs = static_cast<Word>(0x8080808080808080ull);
  auto zero_byte = [](Word v) { return static_cast<Word>((v - kOnes) & ~v & kHighs); };
  Word m = zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
           static_cast<Word>((w - kOnes * 0x20) & ~w & kHighs);
  if constexpr (kStopAtNonAscii) m |= w & kHighs;
  return m;
}

// The first marked byte of the `sizeof(Word)` bytes at `p`, or null when none is.
template <bool kStopAtNonAscii, class Word>
inline const char* first_marked(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  const Word m = word_marks<kStopAtNonAscii>(w);
  if (m == 0) return nullptr;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    return p + (__builtin_ctzll(m) >> 3);
  } else {
    // Big-endian: the marked byte is there; find it one by one.
    const char* q = p;
    while (!is_special<kStopAtNonAscii>(static_cast<unsigned char>(*q))) ++q;
    return q;
  }
}

#if defined(__SSE2__)
// One bit per byte of the 16 bytes at `p` (in the low 16 bits) for the bytes to stop at.
template <bool kStopAtNonAscii>
inline unsigned block_marks(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Unsigned v <= 0x1F exactly when the saturating v - 0x1F is zero.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
  if constexpr (kStopAtNonAscii) m = _mm_or_si128(m, v);  // the high bit is what counts
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

}  // namespace detail

// The first byte in [p, e) that is '"', '\\' or a control character (below 0x20), or, when
// `kStopAtNonAscii`, any byte of 0x80 and above; `e` when there is none.
//
// Replies of megabytes go through here twice (read, then written), so the common case of a long
// run with nothing to stop at is taken 64 bytes per step with SSE2 (part of every x86-64), then 16.
// The last bytes and short strings (most keys and values are under 16 bytes) are taken as two
// overlapping loads that end at `e` instead of byte by byte: every byte read is in [p, e), and the
// bytes read twice were clean the first time, so the first byte marked is still the first.
template <bool kStopAtNonAscii>
inline const char* find_json_special(const char* p, const char* e) {
#if defined(__SSE2__)
  auto marks = [](const char* q) { return detail::block_marks<kStopAtNonAscii>(q); };
  if (e - p >= 16) {
    // The reader scans to the end of its input, not of the string: a short string's closing
    // quote is then found here, before the wide steps.
    if (const unsigned m = marks(p); m != 0) return p + __builtin_ctz(m);
    p += 16;
    while (e - p >= 64) {
      const unsigned ma = marks(p), mb = marks(p + 16), mc = marks(p + 32), md = marks(p + 48);
      if ((ma | mb | mc | md) != 0) {
        const std::uint64_t all =
            ma | (std::uint64_t{mb} << 16) | (std::uint64_t{mc} << 32) | (std::uint64_t{md} << 48);
        return p + __builtin_ctzll(all);
      }
      p += 64;
    }
    while (e - p >= 16) {
      if (const unsigned m = marks(p); m != 0) return p + __builtin_ctz(m);
      p += 16;
    }
    if (p == e) return e;
    const char* last = e - 16;  // within the string: it had 16 bytes or more
    if (const unsigned m = marks(last); m != 0) return last + __builtin_ctz(m);
    return e;
  }
#else
  if (e - p >= 8) {
    while (e - p >= 8) {
      if (const char* q = detail::first_marked<kStopAtNonAscii, std::uint64_t>(p)) return q;
      p += 8;
    }
    if (p == e) return e;
    if (const char* q = detail::first_marked<kStopAtNonAscii, std::uint64_t>(e - 8)) return q;
    return e;
  }
#endif
  // Under 16 bytes (under 8 without SSE2), none looked at yet.
  const std::ptrdiff_t n = e - p;
  if (n >= 8) {
    if (const char* q = detail::first_marked<kStopAtNonAscii, std::uint64_t>(p)) return q;
    if (const char* q = detail::first_marked<kStopAtNonAscii, std::uint64_t>(e - 8)) return q;
    return e;
  }
  if (n >= 4) {
    if (const char* q = detail::first_marked<kStopAtNonAscii, std::uint32_t>(p)) return q;
    if (const char* q = detail::first_marked<kStopAtNonAscii, std::uint32_t>(e - 4)) return q;
    return e;
  }
  for (; p < e; ++p) {
    if (detail::is_special<kStopAtNonAscii>(static_cast<unsigned char>(*p))) return p;
  }
  return e;
}

}  // namespace welko::core::json
