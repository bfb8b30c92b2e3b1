#include "engine/trace/fingerprint.hpp"

#include <bit>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstring>

#include "core/json/json_writer.hpp"

namespace welko::engine {

namespace {

constexpr std::uint64_t kWholeKey = 0x517cc1b727220a95ULL;

// Members that vary per request without changing what is asked: left out of the fingerprint.
bool dropped(std::string_view key, int depth) {
  if (key == "requestId" || key == "request_id") return true;
  return depth == 0 && (key == "nonce" || key == "timestamp");
}

void write_canonical(std::string& out, const core::JsonValue& v, int depth) {
  if (const auto* o = v.if_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& m : *o) {
      if (dropped(m.key(), depth)) continue;
      if (!first) out.push_back(',');
      first = false;
      core::json::write_escaped_string(out, m.key());
      out.push_back(':');
      write_canonical(out, m.value(), depth + 1);
    }
    out.push_back('}');
  } else if (const auto* a = v.if_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      write_canonical(out, e, depth + 1);
    }
    out.push_back(']');
  } else {
    core::json::write_value(out, v);
  }
}

}  // namespace

core::JsonValue canonical_json(const core::JsonValue& value, int depth) {
  if (const auto* o = value.if_object()) {
    boost::json::object out;
    for (const auto& m : *o) {
      if (!dropped(m.key(), depth)) out.emplace(m.key(), canonical_json(m.value(), depth + 1));
    }
    return out;
  }
  if (const auto* a = value.if_array()) {
    boost::json::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(canonical_json(e, depth + 1));
    return out;
  }
  return value;
}

std::string canonical_body_text(const core::JsonValue& body) {
  std::string out;
  write_canonical(out, body, 0);
  return out;
}

namespace {

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

}  // namespace

RawFingerprint fingerprint_blocks(const FingerprintConfig& config, std::string_view bytes) {
  RawFingerprint fp;
  fp.block_size = config.block_size;
  fp.len_bytes = bytes.size();
  fp.blocks.reserve(bytes.size() / config.block_size + 1);
  const std::uint64_t whole_key = fin64(config.seed ^ kWholeKey);
  if (config.block_size % 8 != 0) {
    // Block edges fall inside words: hash the blocks and the whole input separately.
    std::uint64_t prev = 0;
    for (std::size_t at = 0; at < bytes.size(); at += config.block_size) {
      const Hash128 v =
          hash128_keyed(fin64(config.seed ^ prev), bytes.substr(at, config.block_size));
      fp.blocks.push_back(v);
      prev = v.lo;
    }
    fp.whole = hash128_keyed(whole_key, bytes);
    return fp;
  }
  // Words line up across blocks, so one read of each word feeds four independent lanes (the two
  // of its block and the two of the whole input); the CPU overlaps their multiplications, which
  // two sequential passes cannot.
  const auto [wk1, wk2] = hash128_lane_keys(whole_key);
  HashLane whole1 = HashLane::start(wk1), whole2 = HashLane::start(wk2);
  std::uint64_t prev = 0;
  for (std::size_t at = 0; at < bytes.size(); at += config.block_size) {
    const std::string_view block = bytes.substr(at, config.block_size);
    const auto [k1, k2] = hash128_lane_keys(fin64(config.seed ^ prev));
    HashLane lane1 = HashLane::start(k1), lane2 = HashLane::start(k2);
    const std::size_t words = block.size() / 8;
    const char* p = block.data();
    for (std::size_t i = 0; i < words; ++i) {
      const std::uint64_t wg = load_word(p + 8 * i) * 0x9e3779b97f4a7c15ULL;
      lane1.step(wg);
      lane2.step(wg);
      whole1.step(wg);
      whole2.step(wg);
    }
    const std::uint64_t t = hash_tail_term(block);
    const Hash128 v{lane1.finish(t), lane2.finish(t)};
    fp.blocks.push_back(v);
    prev = v.lo;
  }
  const std::uint64_t t = hash_tail_term(bytes);
  fp.whole = Hash128{whole1.finish(t), whole2.finish(t)};
  return fp;
}

}  // namespace welko::engine
