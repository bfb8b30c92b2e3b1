#pragma once
// The records of the trace layer and their exact JSON forms: TraceRecord (one probe of one call)
// with RequestFingerprint, TraceUsage, AuditVerdict and RequestCacheHints; the report records
// TraceStats, SessionChainView and ChainBreak; the query record TraceFilter. Writers are compact,
// keys in the order declared here, and cannot fail. Plain values; records are immutable once
// stored and shared by reference.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"
#include "core/records/usage.hpp"
#include "core/result.hpp"

namespace welko::engine {

struct RequestFingerprint {
  std::string body_hash;  // "" without a request body
  std::uint64_t len_bytes = 0;
  std::uint64_t block_size = 4096;
  std::vector<std::string> block_hashes;
  std::uint64_t token_estimate = 0;  // len_bytes / 4
};

struct TraceUsage {
  std::optional<std::uint32_t> input_total;
  std::optional<std::uint32_t> input_no_cache;
  std::optional<std::uint32_t> cache_read;
  std::optional<std::uint32_t> cache_write;
  std::optional<std::uint32_t> output_total;
  std::optional<std::uint32_t> output_text;
  std::optional<std::uint32_t> output_reasoning;
  std::optional<core::JsonValue> raw;  // key left out when absent
};
TraceUsage trace_usage_from(const core::Usage& usage);

enum class VerdictKind : std::uint8_t { Trusted = 0, SuspectOverclaim, SuspectUnderclaim, Unknown };
enum class AuditConfidence : std::uint8_t { High = 0, Medium, Low };
std::string_view verdict_kind_name(VerdictKind kind);
std::string_view audit_confidence_name(AuditConfidence confidence);

struct AuditVerdict {
  VerdictKind kind = VerdictKind::Unknown;
  AuditConfidence confidence = AuditConfidence::Medium;
  std::vector<std::string> violated;  // rule ids in checking order; may repeat
  std::uint64_t expected_max = 0;
  std::uint64_t claimed = 0;
  std::uint64_t lcp_bytes = 0;
  std::vector<std::string> notes;
};

struct RequestCacheHints {
  bool requested_write = false;
};

struct TraceRecord {
  std::string provider;
  std::string model;
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  std::string call_id;
  std::uint64_t sent_at_unix_ms = 0;
  std::optional<std::uint64_t> lcp_token_upper;  // key left out when absent
  std::optional<std::uint64_t> ttft_ms;          // null when absent
  RequestFingerprint fingerprint;
  TraceUsage usage;
  std::optional<core::HeaderMap> response_cache_headers;  // key left out when absent
  std::optional<RequestCacheHints> request_cache_hints;   // key left out when absent
  std::optional<AuditVerdict> verdict;                    // key left out when absent
  std::optional<std::string> error;                       // key left out when absent
  // Not serialised.
  std::uint64_t sent_mono_ms = 0;
  std::uint64_t scope_key = 0;
};

enum class BreakKind : std::uint8_t { SystemChanged = 0, ToolsChanged, ConversationReset, Unknown };
std::string_view break_kind_name(BreakKind kind);

struct ChainBreak {
  std::string at_record_id;
  std::string prev_record_id;
  std::uint64_t lcp_bytes = 0;
  bool expected_break = false;
  BreakKind kind = BreakKind::Unknown;
};

struct SessionChainView {
  std::string session_id;
  std::vector<std::string> record_ids;
  double prefix_stability = 1.0;
  std::vector<ChainBreak> breaks;
};

struct TraceStats {
  std::string provider;
  std::string model;
  std::uint64_t requests = 0;
  std::uint64_t input_tokens_total = 0;
  std::uint64_t claimed_cache_read_total = 0;
  std::uint64_t claimed_cache_write_total = 0;
  std::optional<double> reported_hit_rate;
  std::optional<double> client_upper_bound_hit_rate;
  std::vector<std::pair<std::string, std::uint64_t>> verdict_counts;  // kept in byte order
  std::optional<std::uint64_t> ttft_p50_ms;
  std::optional<std::uint64_t> ttft_p95_ms;
  std::uint64_t errors = 0;
};

struct TraceFilter {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> since_unix_ms;
};
// Every given member matches: texts exactly, a session filter never passes a record without one,
// since_unix_ms by sent_at_unix_ms >= it.
bool passes(const TraceFilter& filter, const TraceRecord& record);

// An object of the four optional members (null is absent; unknown keys skipped; repeated refused)
// or an array of them in order; type errors name "struct TraceFilter".
bool read(core::json::Reader& r, TraceFilter& out);
core::Result<TraceFilter> read_trace_filter(std::string_view text);

// The record's JSON object. Values of sensitive response headers (core::is_sensitive_name) are
// written "[REDACTED]": exports must never carry a cookie or a key.
void write_trace_record(core::json::JsonWriter& w, const TraceRecord& record);
std::string trace_record_to_json(const TraceRecord& record);
void write_audit_verdict(core::json::JsonWriter& w, const AuditVerdict& verdict);
// A JSON array of the stats in list order ("[]" for none).
std::string write_trace_stats_list(const std::vector<TraceStats>& stats);
std::string write_session_chain_view(const SessionChainView& view);

}  // namespace welko::engine
