#include "engine/trace/fingerprint.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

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

RawFingerprint fingerprint_blocks(const FingerprintConfig& config, std::string_view bytes) {
  RawFingerprint fp;
  fp.block_size = config.block_size;
  fp.len_bytes = bytes.size();
  fp.blocks.reserve(bytes.size() / config.block_size + 1);
  std::uint64_t prev = 0;
  for (std::size_t at = 0; at < bytes.size(); at += config.block_size) {
    const Hash128 v = hash128_keyed(fin64(config.seed ^ prev), bytes.substr(at, config.block_size));
    fp.blocks.push_back(v);
    prev = v.lo;
  }
  fp.whole = hash128_keyed(fin64(config.seed ^ kWholeKey), bytes);
  return fp;
}

}  // namespace welko::engine
