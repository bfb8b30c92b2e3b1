#include "engine/trace/rules_auditor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace welko::engine {

namespace {

constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::string& s, std::string_view word) {
  return s.find(word) != std::string::npos;
}

// |a - t| >= 2, the difference taken as a signed 64-bit value.
bool off_by_two(std::uint64_t sum, std::uint64_t total) {
  const auto d = static_cast<std::int64_t>(sum - total);
  return d >= 2 || d <= -2;
}

std::uint64_t sat_mul4(std::uint64_t v) {
  return v > std::numeric_limits<std::uint64_t>::max() / 4
             ? std::numeric_limits<std::uint64_t>::max()
             : v * 4;
}

bool has(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_soft(std::string_view id) { return id == "R-1.1b" || id == "R-1.6b" || id == "R-1.7b"; }
bool is_history(std::string_view id) { return id == "R-1.1" || id == "R-1.2" || id == "R-1.8"; }
bool is_neither(std::string_view id) { return id == "R-2.2" || id == "R-4.1" || id == "R-5.1"; }
bool is_hard(std::string_view id) { return !is_soft(id) && !is_neither(id); }

}  // namespace

CacheProfile provider_cache_profile(std::string_view provider_id, std::string_view model_id) {
  const std::string p = lower(provider_id);
  const std::string m = lower(model_id);
  using F = CacheFamily;
  if (contains(p, "deepseek")) return {64, 64, 172'800'000, false, F::DeepSeek};
  if (contains(p, "anthropic")) return {std::nullopt, 512, kHour, false, F::Anthropic};
  if (contains(p, "azure")) return {128, 1024, kHour, false, F::OpenAI};
  if (contains(p, "gemini")) return {std::nullopt, 0, kDay, false, F::Google};
  if (contains(p, "vertex")) return {std::nullopt, 0, kDay, false, F::Google};
  if (contains(p, "bedrock")) return {std::nullopt, 0, kDay, false, F::Bedrock};
  if (contains(p, "vllm")) return {16, 16, kUnlimitedTtlMs, false, F::VLlm};
  if (contains(p, "mistral")) return {64, 64, kHour, false, F::Other};
  if (contains(p, "openai") || contains(p, "openrouter")) {
    if (contains(m, "gpt-5") || contains(m, "o3") || contains(m, "o4")) {
      return {std::nullopt, 1024, kHour, true, F::OpenAI};
    }
    return {128, 1024, kHour, false, F::OpenAI};
  }
  return {128, 1024, kHour, false, F::Other};
}

AuditVerdict audit_probe_record(const AuditInput& in) {
  AuditVerdict v;
  const std::uint64_t c = in.claimed;
  const std::uint64_t total = in.input_total;
  v.claimed = c;
  auto& violated = v.violated;
  auto& notes = v.notes;

  // 1-2: nothing to audit.
  if (!in.usage_present) {
    violated = {"R-5.1"};
    notes = {"usage missing (stream truncated / stripped)"};
    v.kind = VerdictKind::Unknown;
    v.confidence = AuditConfidence::Medium;
    return v;
  }
  if (in.header_hit) {
    violated = {"R-4.1"};
    notes = {"response-cache header hit; provider cache not audited (R-4.1)"};
    v.kind = VerdictKind::Unknown;
    v.confidence = AuditConfidence::Medium;
    return v;
  }
  // 3: more cached than sent.
  if (c > total) violated.push_back("R-1.1abs");
  // 4: per-family identities.
  switch (in.profile.family) {
    case CacheFamily::DeepSeek:
      if (in.ds_hit && in.ds_miss && off_by_two(*in.ds_hit + *in.ds_miss, total)) {
        violated.push_back("R-1.3");
      }
      break;
    case CacheFamily::Anthropic:
      if (in.cache_read && in.no_cache && in.cache_write &&
          off_by_two(*in.cache_read + *in.cache_write + *in.no_cache, total)) {
        violated.push_back("R-1.4");
      }
      if (in.cache_read && *in.cache_read > 0 && in.no_prior) violated.push_back("R-1.4");
      break;
    case CacheFamily::Bedrock:
      if (in.no_cache && in.cache_read && in.cache_write &&
          off_by_two(*in.cache_write + *in.cache_read + *in.no_cache, total)) {
        violated.push_back("R-1.5");
      }
      break;
    default:
      break;
  }
  // 5: below the provider's minimum.
  if (c > 0 && total < in.profile.min_tokens) violated.push_back("R-3.3");
  // 6: not a whole number of cache blocks.
  if (in.profile.granularity && c > 0 && !in.profile.implicit_breakpoints) {
    const std::uint64_t g = *in.profile.granularity;
    if (g == 0 || c % g != 0) violated.push_back("R-1.6b");
  }
  // 7: implicit-breakpoint models must report the write side.
  if (in.profile.implicit_breakpoints) {
    if (in.cache_write) {
      if (in.no_cache && *in.cache_write + c + *in.no_cache != total) violated.push_back("R-1.7");
    } else {
      violated.push_back("R-1.7b");
      notes.push_back("5.6+ write side missing; downgraded to medium (R-1.7)");
    }
  }
  // 8: hits without any earlier request of the scope.
  if (c > 0 && in.no_prior) violated.push_back("R-1.2");

  // 9-10: the local prefix evidence.
  bool assessed = false;
  bool zero_claim = false;
  if (in.matched) {
    v.lcp_bytes = in.lcp_bytes;
    std::uint64_t bound;
    if (in.same_session) {
      bound = in.lcp_upper_bytes;
    } else {
      const std::uint64_t shared = sat_mul4(in.shared_segment_tokens);
      bound = std::min(shared, in.lcp_upper_bytes);
      if (sat_mul4(c) > shared) notes.push_back("claimed exceeds shared system segment (R-2.1)");
    }
    std::uint64_t expected = std::min(in.len_bytes, bound) / 4;
    if (in.profile.granularity && *in.profile.granularity > 0) {
      expected -= expected % *in.profile.granularity;
    }
    expected = std::min(total, expected);
    v.expected_max = expected;
    auto tolerance = static_cast<std::uint64_t>(std::round(static_cast<double>(expected) * 0.05));
    if (in.profile.granularity) tolerance = std::max(tolerance, *in.profile.granularity);
    if (c > expected + tolerance) {
      violated.push_back("R-1.1");
    } else if (c > expected) {
      violated.push_back("R-1.1b");
    } else {
      zero_claim = c == 0;
    }
    assessed = true;
  } else if (c == 0 || in.no_prior) {
    assessed = true;
    zero_claim = c == 0;
  } else if (in.expired) {
    violated.push_back("R-1.8");
    assessed = true;
  } else {
    notes.push_back(
        "no block-granularity match; cannot confirm or refute (short body / sub-block growth)");
  }

  // 11-12: zero claims on a long shared prefix.
  if (zero_claim && in.profile.implicit_breakpoints && v.lcp_bytes / 4 > 1024) {
    notes.push_back("5.6+ implicit breakpoint: claimed=0 legal despite large LCP (R-2.3)");
  } else if (zero_claim && in.stable && in.large_lcp && in.calls > 2) {
    if (in.route_affinity_known) {
      violated.push_back("R-2.2");
    } else {
      notes.push_back(
          "stable prefix with zero claimed hits; route affinity unknown \u2014 likely cluster "
          "routing artifact, not a broken prefix (R-2.2 suppressed)");
    }
  }

  // 13: the verdict.
  auto answer = [&](VerdictKind k, AuditConfidence conf) {
    v.kind = k;
    v.confidence = conf;
    return v;
  };
  if (violated.empty()) {
    return assessed ? answer(VerdictKind::Trusted, AuditConfidence::High)
                    : answer(VerdictKind::Unknown, AuditConfidence::Medium);
  }
  bool hard = std::any_of(violated.begin(), violated.end(), [](auto& id) { return is_hard(id); });
  bool soft = std::any_of(violated.begin(), violated.end(), [](auto& id) { return is_soft(id); });
  if (hard && !in.strict) {
    const bool history_only = std::all_of(violated.begin(), violated.end(),
                                          [](auto& id) { return !is_hard(id) || is_history(id); });
    if (history_only) {
      if (!in.matched) {
        notes.push_back("no local history source; other process may have warmed (R-5.3)");
        return answer(VerdictKind::Unknown, AuditConfidence::Medium);
      }
      hard = false;
      soft = true;
    }
  }
  if (in.byte_proxy) {
    const bool only_overclaim = std::all_of(violated.begin(), violated.end(), [](auto& id) {
      return !(is_hard(id) && id != "R-1.1") && !(is_soft(id) && id != "R-1.1b");
    });
    if (only_overclaim && (hard || soft)) {
      notes.push_back(
          "byte-proxy overclaim (bytes/4 is not a safe token bound) \u2014 downgraded to Unknown "
          "(C4-2)");
      return answer(VerdictKind::Unknown, AuditConfidence::Medium);
    }
    if (hard) {
      const bool only_r11 = std::all_of(violated.begin(), violated.end(),
                                        [](auto& id) { return !is_hard(id) || id == "R-1.1"; });
      if (only_r11) {
        notes.push_back("byte-proxy evidence caps at medium (RFC F2)");
        hard = false;
        soft = true;
      }
    }
  }
  if (!hard && !soft && !assessed) {
    return has(violated, "R-2.2") ? answer(VerdictKind::SuspectUnderclaim, AuditConfidence::Low)
                                  : answer(VerdictKind::Unknown, AuditConfidence::Medium);
  }
  if (has(violated, "R-2.2")) {
    return hard ? answer(VerdictKind::SuspectOverclaim, AuditConfidence::High)
                : answer(VerdictKind::SuspectUnderclaim, AuditConfidence::Low);
  }
  if (hard) return answer(VerdictKind::SuspectOverclaim, AuditConfidence::High);
  if (soft) return answer(VerdictKind::SuspectOverclaim, AuditConfidence::Medium);
  return answer(VerdictKind::Trusted, AuditConfidence::High);
}

}  // namespace welko::engine
