#include "engine/trace/keyed_hash.hpp"

#include <bit>
#include <cstring>

namespace welko::engine {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kTailMul = 0xd6e8feb86659fd93ULL;
constexpr std::uint64_t kLane1 = 0x243f6a8885a308d3ULL;
constexpr std::uint64_t kLane2 = 0x13198a2e03707344ULL;

inline std::uint64_t load_le(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline std::uint64_t step(std::uint64_t h, std::uint64_t w, std::uint64_t k) {
  return fin64(std::rotl(h ^ (w * kGolden), 27) + k);
}

// The tail term t: n, XOR the last 1 to 7 bytes packed little-endian when there are any.
inline std::uint64_t tail_term(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::uint64_t t = n;
  const std::size_t rest = n % 8;
  if (rest != 0) {
    std::uint64_t packed = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + (n - rest));
    for (std::size_t i = 0; i < rest; ++i) packed |= std::uint64_t{p[i]} << (8 * i);
    t = n ^ packed;
  }
  return t;
}

inline std::uint64_t finish(std::uint64_t h, std::uint64_t k, std::uint64_t t) {
  return fin64(h ^ std::rotl(k, 17) ^ (t * kTailMul));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::uint64_t hash_tail_term(std::string_view bytes) { return tail_term(bytes); }

std::pair<std::uint64_t, std::uint64_t> hash128_lane_keys(std::uint64_t key) {
  const std::uint64_t k1 = fin64(key ^ kLane1);
  return {k1, fin64(k1 ^ kLane2)};
}

std::uint64_t hash64_keyed(std::uint64_t k, std::string_view bytes) {
  std::uint64_t h = k ^ kGolden;
  const std::size_t words = bytes.size() / 8;
  const char* p = bytes.data();
  for (std::size_t i = 0; i < words; ++i) h = step(h, load_le(p + 8 * i), k);
  return finish(h, k, tail_term(bytes));
}

Hash128 hash128_keyed(std::uint64_t key, std::string_view bytes) {
  const std::uint64_t k1 = fin64(key ^ kLane1);
  const std::uint64_t k2 = fin64(k1 ^ kLane2);
  std::uint64_t h1 = k1 ^ kGolden, h2 = k2 ^ kGolden;
  const std::size_t words = bytes.size() / 8;
  const char* p = bytes.data();
  // Two independent dependency chains in one loop: the CPU overlaps their multiplications.
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint64_t w = load_le(p + 8 * i);
    h1 = step(h1, w, k1);
    h2 = step(h2, w, k2);
  }
  const std::uint64_t t = tail_term(bytes);
  return Hash128{finish(h1, k1, t), finish(h2, k2, t)};
}

std::string hex128(Hash128 v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kDigits[(v.hi >> (4 * i)) & 0xf];
    out[31 - i] = kDigits[(v.lo >> (4 * i)) & 0xf];
  }
  return out;
}

Hash128 parse_hex128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Hash128 v;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return {};
    if ((v.hi >> 60) != 0) return {};  // a fifth hex digit past 128 bits
    v.hi = (v.hi << 4) | (v.lo >> 60);
    v.lo = (v.lo << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace welko::engine
