/*
 * Writes token usage as JSON text or as boost::json values, and sums two usages counter by
 * counter. kCounters pairs each key with its TokenUsage member pointer, so the writers and the
 * adder walk one list. Entry 0 is total, which the writers always emit (null when absent) before
 * their loops start at index 1. The other counters appear only when present.
 */
#include "core/records/usage.hpp"

#include <boost/json/object.hpp>
#include <limits>

namespace welko::core {

namespace {

struct Counter {
  json::Key key;
  std::optional<std::uint32_t> TokenUsage::*member;
};
constexpr Counter kCounters[] = {
    {"total", &TokenUsage::total},
    {"no_cache", &TokenUsage::no_cache},
    {"cache_read", &TokenUsage::cache_read},
    {"cache_write", &TokenUsage::cache_write},
    {"text", &TokenUsage::text},
    {"reasoning", &TokenUsage::reasoning},
};

std::optional<std::uint32_t> add_count(std::optional<std::uint32_t> a,
                                       std::optional<std::uint32_t> b) {
  // An absent count adds nothing. One present side passes through unchanged, and two absent sides
  // stay absent.
  if (!a) return b;
  if (!b) return a;
  // Widening to 64 bits lets the sum pass the 32-bit range before it is clamped. For example,
  // 4000000000 + 500000000 = 4500000000, which becomes 4294967295.
  const std::uint64_t sum = std::uint64_t{*a} + *b;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(sum > kMax ? kMax : sum);
}

TokenUsage add_tokens(const TokenUsage& a, const TokenUsage& b) {
  TokenUsage r;
  for (const auto& c : kCounters) r.*c.member = add_count(a.*c.member, b.*c.member);
  return r;
}

}  // namespace

void write_token_usage(json::JsonWriter& w, const TokenUsage& usage) {
  w.begin_object();
  w.key("total");
  if (usage.total) {
    w.u64(*usage.total);
  } else {
    w.null();
  }
  for (std::size_t i = 1; i < std::size(kCounters); ++i) {
    const auto& v = usage.*kCounters[i].member;
    if (v) {
      w.key(kCounters[i].key);
      w.u64(*v);
    }
  }
  w.end_object();
}

void write_usage(json::JsonWriter& w, const Usage& usage) {
  w.begin_object();
  w.key("input_tokens");
  write_token_usage(w, usage.input_tokens);
  w.key("output_tokens");
  write_token_usage(w, usage.output_tokens);
  if (usage.raw) {
    w.key("raw");
    w.value(*usage.raw);
  }
  w.end_object();
}

JsonValue token_usage_to_value(const TokenUsage& usage) {
  boost::json::object o;
  o.emplace("total", usage.total ? JsonValue(std::uint64_t{*usage.total}) : JsonValue());
  for (std::size_t i = 1; i < std::size(kCounters); ++i) {
    const auto& v = usage.*kCounters[i].member;
    if (v) o.emplace(kCounters[i].key.view(), std::uint64_t{*v});
  }
  return o;
}

JsonValue usage_to_value(const Usage& usage) {
  boost::json::object o;
  o.emplace("input_tokens", token_usage_to_value(usage.input_tokens));
  o.emplace("output_tokens", token_usage_to_value(usage.output_tokens));
  if (usage.raw) o.emplace("raw", *usage.raw);
  return o;
}

Usage add_usage(Usage a, const Usage& b) {
  // Starting from a fresh Usage leaves raw absent in the sum, whatever a or b carried.
  Usage r;
  r.input_tokens = add_tokens(a.input_tokens, b.input_tokens);
  r.output_tokens = add_tokens(a.output_tokens, b.output_tokens);
  return r;
}

}  // namespace welko::core
