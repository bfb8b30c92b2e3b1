#include "engine/trace/rules_auditor.hpp"

#include <gtest/gtest.h>

namespace welko::engine {
namespace {

const char* kNoMatchNote =
    "no block-granularity match; cannot confirm or refute (short body / sub-block growth)";
const char* kR53 = "no local history source; other process may have warmed (R-5.3)";
const char* kC42 =
    "byte-proxy overclaim (bytes/4 is not a safe token bound) \u2014 downgraded to Unknown (C4-2)";

TEST(CacheProfile, ProviderTable) {
  struct Case {
    const char* provider;
    const char* model;
    CacheFamily family;
    std::optional<std::uint64_t> granularity;
    std::uint64_t min_tokens;
    std::uint64_t ttl;
    bool implicit;
  };
  static const Case kCases[] = {
      {"DeepSeek", "x", CacheFamily::DeepSeek, 64, 64, 172800000, false},
      {"anthropic-aws", "x", CacheFamily::Anthropic, std::nullopt, 512, 3600000, false},
      {"azure.openai", "gpt-5", CacheFamily::OpenAI, 128, 1024, 3600000, false},
      {"google.gemini", "x", CacheFamily::Google, std::nullopt, 0, 86400000, false},
      {"vertex", "x", CacheFamily::Google, std::nullopt, 0, 86400000, false},
      {"amazon-bedrock", "x", CacheFamily::Bedrock, std::nullopt, 0, 86400000, false},
      {"vllm", "x", CacheFamily::VLlm, 16, 16, kUnlimitedTtlMs, false},
      {"mistral", "x", CacheFamily::Other, 64, 64, 3600000, false},
      {"openai", "O4-mini", CacheFamily::OpenAI, std::nullopt, 1024, 3600000, true},
      {"openrouter", "gpt-4o", CacheFamily::OpenAI, 128, 1024, 3600000, false},
      {"xai", "grok", CacheFamily::Other, 128, 1024, 3600000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    const CacheProfile p = provider_cache_profile(c.provider, c.model);
    EXPECT_EQ(p.family, c.family);
    EXPECT_EQ(p.granularity, c.granularity);
    EXPECT_EQ(p.min_tokens, c.min_tokens);
    EXPECT_EQ(p.ttl_ms, c.ttl);
    EXPECT_EQ(p.implicit_breakpoints, c.implicit);
  }
}

// A call of the "vertex" profile (no granularity, no minimum) with the usage present.
AuditInput base(std::uint64_t claimed, std::uint64_t total) {
  AuditInput in;
  in.profile = provider_cache_profile("vertex", "m");
  in.usage_present = true;
  in.claimed = claimed;
  in.cache_read = claimed;
  in.input_total = total;
  return in;
}

AuditInput matched_same_session(std::uint64_t claimed) {
  AuditInput in = base(claimed, 3000);
  in.matched = true;
  in.same_session = true;
  in.lcp_bytes = 4096;
  in.lcp_upper_bytes = 8192;
  in.len_bytes = 10000;
  return in;
}

TEST(RulesAuditor, VerdictTable) {
  struct Case {
    const char* name;
    AuditInput input;
    bool strict;
    VerdictKind kind;
    AuditConfidence confidence;
    std::vector<std::string> violated;
    std::vector<std::string> notes;
    std::uint64_t expected_max = 0;
  };
  AuditInput no_usage = base(5, 10);
  no_usage.usage_present = false;
  AuditInput header = base(5, 10);
  header.header_hit = true;
  AuditInput abs = base(1000, 800);  // an earlier record, no match
  AuditInput first = base(100, 5000);
  first.no_prior = true;
  AuditInput other_session = matched_same_session(10);
  other_session.same_session = false;
  AuditInput o4 = base(0, 100);
  o4.profile = provider_cache_profile("openai", "o4-mini");
  AuditInput anthropic = base(300, 1000);
  anthropic.profile = provider_cache_profile("anthropic", "c");
  anthropic.no_cache = 600;
  anthropic.cache_write = 100;
  anthropic.no_prior = true;
  AuditInput anthropic_off = anthropic;
  anthropic_off.no_cache = 602;
  AuditInput expired = base(10, 100);
  expired.expired = true;
  AuditInput zero = base(0, 100);
  AuditInput stable = matched_same_session(0);
  stable.stable = stable.large_lcp = true;
  stable.calls = 3;
  AuditInput affinity = stable;
  affinity.route_affinity_known = true;

  const std::string kR22Note =
      "stable prefix with zero claimed hits; route affinity unknown \u2014 likely cluster routing "
      "artifact, not a broken prefix (R-2.2 suppressed)";
  const Case kCases[] = {
      {"usage missing",
       no_usage,
       false,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-5.1"},
       {"usage missing (stream truncated / stripped)"}},
      {"header hit",
       header,
       false,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-4.1"},
       {"response-cache header hit; provider cache not audited (R-4.1)"}},
      {"abs shared",
       abs,
       false,
       VerdictKind::SuspectOverclaim,
       AuditConfidence::High,
       {"R-1.1abs"},
       {kNoMatchNote}},
      {"abs strict",
       abs,
       true,
       VerdictKind::SuspectOverclaim,
       AuditConfidence::High,
       {"R-1.1abs"},
       {kNoMatchNote}},
      {"first call shared",
       first,
       false,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-1.2"},
       {kR53}},
      {"first call strict",
       first,
       true,
       VerdictKind::SuspectOverclaim,
       AuditConfidence::High,
       {"R-1.2"},
       {}},
      {"within bound",
       matched_same_session(2000),
       false,
       VerdictKind::Trusted,
       AuditConfidence::High,
       {},
       {},
       2048},
      {"within tolerance",
       matched_same_session(2100),
       false,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-1.1b"},
       {kC42},
       2048},
      {"over tolerance",
       matched_same_session(2200),
       false,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-1.1"},
       {kC42},
       2048},
      {"over tolerance strict",
       matched_same_session(2200),
       true,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-1.1"},
       {kC42},
       2048},
      {"other session",
       other_session,
       false,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-1.1"},
       {"claimed exceeds shared system segment (R-2.1)", kC42},
       0},
      {"o4 write side missing",
       o4,
       false,
       VerdictKind::SuspectOverclaim,
       AuditConfidence::Medium,
       {"R-1.7b"},
       {"5.6+ write side missing; downgraded to medium (R-1.7)"}},
      {"anthropic consistent",
       anthropic,
       true,
       VerdictKind::SuspectOverclaim,
       AuditConfidence::High,
       {"R-1.4", "R-1.2"},
       {}},
      {"anthropic off by two",
       anthropic_off,
       true,
       VerdictKind::SuspectOverclaim,
       AuditConfidence::High,
       {"R-1.4", "R-1.4", "R-1.2"},
       {}},
      {"expired shared",
       expired,
       false,
       VerdictKind::Unknown,
       AuditConfidence::Medium,
       {"R-1.8"},
       {kR53}},
      {"zero claim", zero, false, VerdictKind::Trusted, AuditConfidence::High, {}, {}},
      {"stable zero",
       stable,
       false,
       VerdictKind::Trusted,
       AuditConfidence::High,
       {},
       {kR22Note},
       2048},
      {"stable zero affinity",
       affinity,
       false,
       VerdictKind::SuspectUnderclaim,
       AuditConfidence::Low,
       {"R-2.2"},
       {},
       2048},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AuditInput in = c.input;
    in.strict = c.strict;
    const AuditVerdict v = RulesAuditor().audit(in);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.confidence, c.confidence);
    EXPECT_EQ(v.violated, c.violated);
    EXPECT_EQ(v.notes, c.notes);
    EXPECT_EQ(v.expected_max, c.expected_max);
    EXPECT_EQ(v.claimed, in.claimed);
  }
}

}  // namespace
}  // namespace welko::engine
