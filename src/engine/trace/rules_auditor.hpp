#pragma once
// Provider cache profiles and the rules auditor: how a traced model judges a provider's claim of
// cached input tokens against the token counts of the answer, the provider's cache rules and the
// locally known shared prefix. The auditor is pure: no state, no side effects, any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "engine/trace/trace_record.hpp"

namespace welko::engine {

enum class CacheFamily : std::uint8_t {
  OpenAI = 0,
  DeepSeek,
  Anthropic,
  Bedrock,
  Google,
  VLlm,
  Other,
};

inline constexpr std::uint64_t kUnlimitedTtlMs = std::numeric_limits<std::uint64_t>::max();

struct CacheProfile {
  std::optional<std::uint64_t> granularity;  // tokens per cached block
  std::uint64_t min_tokens = 0;
  std::uint64_t ttl_ms = 0;  // kUnlimitedTtlMs: no expiry
  bool implicit_breakpoints = false;
  CacheFamily family = CacheFamily::Other;
};

// The profile of a provider and model: the first row of the table whose word the lower-cased
// provider id contains (deepseek, anthropic, azure, gemini, vertex, bedrock, vllm, mistral,
// openai / openrouter split by model id), else the default row.
CacheProfile provider_cache_profile(std::string_view provider_id, std::string_view model_id);

struct AuditInput {
  CacheProfile profile;
  std::optional<std::uint64_t> no_cache;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
  std::optional<std::uint64_t> ds_hit;
  std::optional<std::uint64_t> ds_miss;
  std::uint32_t calls = 0;
  bool stable = false;
  bool large_lcp = false;
  std::uint64_t lcp_bytes = 0;
  std::uint64_t lcp_upper_bytes = 0;
  bool same_session = false;
  bool matched = false;
  std::uint64_t input_total = 0;
  std::uint64_t len_bytes = 0;
  std::uint64_t claimed = 0;
  std::uint64_t shared_segment_tokens = 0;
  bool strict = false;
  bool no_prior = false;
  bool usage_present = false;
  bool header_hit = false;
  bool expired = false;
  bool byte_proxy = true;
  bool route_affinity_known = false;
};

class Auditor {
 public:
  virtual ~Auditor() = default;
  virtual AuditVerdict audit(const AuditInput& input) const = 0;
};

// The built-in rules (R-1.1 ...) and their verdict.
AuditVerdict audit_probe_record(const AuditInput& input);

class RulesAuditor final : public Auditor {
 public:
  AuditVerdict audit(const AuditInput& input) const override { return audit_probe_record(input); }
};

}  // namespace welko::engine
