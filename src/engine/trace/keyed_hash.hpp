#pragma once
// The keyed hashes of the trace layer. They are this system's own construction and must stay bit
// for bit as they are: fingerprints are compared across calls and written to exported records.
// All arithmetic wraps modulo 2^64; input words are read little-endian. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace welko::engine {

// A 128-bit hash value: (high, low).
struct Hash128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const Hash128&) const = default;
};

// The SplitMix64 output function.
constexpr std::uint64_t fin64(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// One lane under key `k` over `bytes`.
std::uint64_t hash64_keyed(std::uint64_t k, std::string_view bytes);
// Two lanes: high under fin(key ^ c1), low under fin(that ^ c2). Reads the input once, computing
// both lanes side by side (the result is the same as two separate passes).
Hash128 hash128_keyed(std::uint64_t key, std::string_view bytes);

// The state of one lane while its input is fed word by word; used by the fingerprint to run the
// block lanes and the whole-input lanes side by side over one read of the bytes.
struct HashLane {
  std::uint64_t h;
  std::uint64_t k;
  static HashLane start(std::uint64_t key) { return {key ^ 0x9e3779b97f4a7c15ULL, key}; }
  // `wg`: the input word multiplied by 0x9e3779b97f4a7c15 (shared by every lane).
  void step(std::uint64_t wg) {
    const std::uint64_t x = h ^ wg;
    h = fin64(((x << 27) | (x >> 37)) + k);
  }
  // The lane's result given the tail term of all the bytes it was fed.
  std::uint64_t finish(std::uint64_t tail) const {
    return fin64(h ^ ((k << 17) | (k >> 47)) ^ (tail * 0xd6e8feb86659fd93ULL));
  }
};
// The tail term of a lane's input: its length, XOR its last 1 to 7 bytes packed little-endian.
std::uint64_t hash_tail_term(std::string_view bytes);
// The two lane keys of hash128_keyed under `key`.
std::pair<std::uint64_t, std::uint64_t> hash128_lane_keys(std::uint64_t key);

// 32 lower-case hexadecimal digits: the high half's 16, then the low half's.
std::string hex128(Hash128 v);
// The store's reading of a stored block hash: "" / "+" / "-" give 0; one leading "+" is skipped;
// then hexadecimal digits of either case, most significant first. Any other character (a "-"
// included) or a value above 128 bits gives 0.
Hash128 parse_hex128(std::string_view text);

}  // namespace welko::engine
