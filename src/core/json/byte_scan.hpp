#pragma once
// The scan that the JSON reader and writer share over long string contents: finding the first byte
// that a JSON string cannot carry as it is. Pure; callable from any thread.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace welko::core::json {

// The first byte in [p, e) that is '"', '\\' or a control character (below 0x20), or, when
// `kStopAtNonAscii`, any byte of 0x80 and above; `e` when there is none.
//
// Replies of megabytes go through here twice (read, then written), so the common case of a long
// run with nothing to stop at is taken 64 bytes per step with SSE2 (part of every x86-64), then 8
// bytes per step, and byte by byte only for the last few bytes.
template <bool kStopAtNonAscii>
inline const char* find_json_special(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  // One bit per byte in the low 16 bits: set for the bytes that need a look.
  auto marks = [&](__m128i v) {
    // Unsigned v <= 0x1F exactly when the saturating v - 0x1F is zero.
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_subs_epu8(v, below_space), _mm_setzero_si128()));
    if constexpr (kStopAtNonAscii) m = _mm_or_si128(m, v);  // the high bit is what counts
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  auto block = [&](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  while (e - p >= 64) {
    const __m128i a = block(p), b = block(p + 16), c = block(p + 32), d = block(p + 48);
    const unsigned ma = marks(a), mb = marks(b), mc = marks(c), md = marks(d);
    if ((ma | mb | mc | md) != 0) {
      const std::uint64_t all =
          ma | (std::uint64_t{mb} << 16) | (std::uint64_t{mc} << 32) | (std::uint64_t{md} << 48);
      return p + __builtin_ctzll(all);
    }
    p += 64;
  }
  while (e - p >= 16) {
    if (const unsigned m = marks(block(p)); m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  // Keys and short values are mostly under 16 bytes: a word at a time before the last bytes.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Bits above the first marked byte may be false alarms (borrows); the lowest is always true.
    std::uint64_t m = zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
                      ((w - kOnes * 0x20) & ~w & kHighs);
    if constexpr (kStopAtNonAscii) m |= w & kHighs;
    if (m != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return p + (__builtin_ctzll(m) >> 3);
      break;  // big-endian: the bytes below find it
    }
    p += 8;
  }
  for (; p < e; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (kStopAtNonAscii && c >= 0x80)) return p;
  }
  return e;
}

}  // namespace welko::core::json
