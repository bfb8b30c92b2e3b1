#pragma once
// Token usage of a call: input and output counters plus the provider's own usage object.

#include <cstdint>
#include <optional>

#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"

namespace welko::core {

// Six optional unsigned 32-bit counts; an adapter fills those its service reports.
struct TokenUsage {
  std::optional<std::uint32_t> total;
  std::optional<std::uint32_t> no_cache;
  std::optional<std::uint32_t> cache_read;
  std::optional<std::uint32_t> cache_write;
  std::optional<std::uint32_t> text;
  std::optional<std::uint32_t> reasoning;
  bool operator==(const TokenUsage&) const = default;
};

struct Usage {
  TokenUsage input_tokens;
  TokenUsage output_tokens;
  std::optional<JsonValue> raw;  // left out of the JSON when absent
};

// {"total":n|null[,"no_cache":n][,"cache_read":n]...}: total always, the others when present.
void write_token_usage(json::JsonWriter& w, const TokenUsage& usage);
// {"input_tokens":{...},"output_tokens":{...}[,"raw":...]}. Cannot fail.
void write_usage(json::JsonWriter& w, const Usage& usage);
// The same members, order and omissions as the text form.
JsonValue token_usage_to_value(const TokenUsage& usage);
JsonValue usage_to_value(const Usage& usage);

// Counter-wise sum over the twelve counts: both present gives the sum, one present gives that
// value, neither stays absent; the result has no `raw`. Sums saturate at 4294967295 rather than
// wrapping. Takes over `a`; only reads `b`. Pure.
Usage add_usage(Usage a, const Usage& b);

}  // namespace welko::core
