/*
 * Turns trace records, verdicts and reports into compact JSON through core::json::JsonWriter, and
 * reads and applies TraceFilter. Absent optional values are handled in two ways: the opt_* helpers
 * always write the key with null, while write_trace_record and write_usage leave some keys out
 * entirely, so a reader sees a stable set of keys. The *_name functions map enums to the text
 * stored in verdicts, stats and chain breaks. TraceFilter is read member by member through the
 * kFilter descriptor and checked against records by passes.
 */
#include "engine/trace/trace_record.hpp"

#include "core/http_exchange.hpp"
#include "core/records/member_fields.hpp"

namespace welko::engine {

namespace {

using core::json::JsonWriter;
using core::json::Presence;

// Each member may be missing; the same four members are passed to read_members below, and the
// array form of a filter reads its values in the order given there.
constexpr core::json::Field kFilterFields[] = {{"provider", Presence::Optional},
                                               {"model", Presence::Optional},
                                               {"session_id", Presence::Optional},
                                               {"since_unix_ms", Presence::Optional}};
// The first string is the type name that the reader's type errors cite.
constexpr core::json::StructDesc kFilter{"struct TraceFilter", "struct TraceFilter with 4 elements",
                                         kFilterFields};

// The key is always written, with null when empty; the 32-bit value is widened through the
// writer's u64.
void opt_u32(JsonWriter& w, std::string_view key, const std::optional<std::uint32_t>& v) {
  w.key(key);
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void opt_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void opt_u64(JsonWriter& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

// Used for the stats hit rates, which aggregate leaves empty when a group has no input tokens, so
// they come out as null.
void opt_f64(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.key(key);
  if (v) {
    w.f64(*v);
  } else {
    w.null();
  }
}

// Writes the items in vector order; an empty vector gives [].
void string_array(JsonWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Writes the stored values as they are: token_estimate and the hex block hashes are not recomputed
// here.
void write_fingerprint(JsonWriter& w, const RequestFingerprint& f) {
  w.begin_object();
  w.member_string("body_hash", f.body_hash);
  w.key("len_bytes");
  w.u64(f.len_bytes);
  w.key("block_size");
  w.u64(f.block_size);
  w.key("block_hashes");
  string_array(w, f.block_hashes);
  w.key("token_estimate");
  w.u64(f.token_estimate);
  w.end_object();
}

// The seven counts always appear, as null when unknown; raw appears only when present and is
// written as the stored JSON value.
void write_usage(JsonWriter& w, const TraceUsage& u) {
  w.begin_object();
  opt_u32(w, "input_total", u.input_total);
  opt_u32(w, "input_no_cache", u.input_no_cache);
  opt_u32(w, "cache_read", u.cache_read);
  opt_u32(w, "cache_write", u.cache_write);
  opt_u32(w, "output_total", u.output_total);
  opt_u32(w, "output_text", u.output_text);
  opt_u32(w, "output_reasoning", u.output_reasoning);
  if (u.raw) {
    w.key("raw");
    w.value(*u.raw);
  }
  w.end_object();
}

void write_chain_break(JsonWriter& w, const ChainBreak& b) {
  w.begin_object();
  w.member_string("at_record_id", b.at_record_id);
  w.member_string("prev_record_id", b.prev_record_id);
  w.key("lcp_bytes");
  w.u64(b.lcp_bytes);
  w.key("expected_break");
  w.boolean(b.expected_break);
  w.member_string("kind", break_kind_name(b.kind));
  w.end_object();
}

}  // namespace

// Copies the input and output counts and the raw value across one field at a time; nothing is
// summed or derived.
TraceUsage trace_usage_from(const core::Usage& usage) {
  TraceUsage t;
  t.input_total = usage.input_tokens.total;
  t.input_no_cache = usage.input_tokens.no_cache;
  t.cache_read = usage.input_tokens.cache_read;
  t.cache_write = usage.input_tokens.cache_write;
  t.output_total = usage.output_tokens.total;
  t.output_text = usage.output_tokens.text;
  t.output_reasoning = usage.output_tokens.reasoning;
  t.raw = usage.raw;
  return t;
}

// The switch has no default, so a value outside the enum falls through to the final "Unknown", the
// same text as VerdictKind::Unknown.
std::string_view verdict_kind_name(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::Trusted:
      return "Trusted";
    case VerdictKind::SuspectOverclaim:
      return "SuspectOverclaim";
    case VerdictKind::SuspectUnderclaim:
      return "SuspectUnderclaim";
    case VerdictKind::Unknown:
      break;
  }
  return "Unknown";
}

// As above: Low and any value outside the enum both give "Low".
std::string_view audit_confidence_name(AuditConfidence confidence) {
  switch (confidence) {
    case AuditConfidence::High:
      return "High";
    case AuditConfidence::Medium:
      return "Medium";
    case AuditConfidence::Low:
      break;
  }
  return "Low";
}

std::string_view break_kind_name(BreakKind kind) {
  switch (kind) {
    case BreakKind::SystemChanged:
      return "SystemChanged";
    case BreakKind::ToolsChanged:
      return "ToolsChanged";
    case BreakKind::ConversationReset:
      return "ConversationReset";
    case BreakKind::Unknown:
      break;
  }
  return "Unknown";
}

// Example: a filter with only session_id "s1" rejects a record without a session and one with
// "s2". With since_unix_ms 1000, a record sent at 1000 still passes because only earlier records
// are rejected.
bool passes(const TraceFilter& f, const TraceRecord& r) {
  if (f.provider && *f.provider != r.provider) return false;
  if (f.model && *f.model != r.model) return false;
  if (f.session_id && (!r.session_id || *r.session_id != *f.session_id)) return false;
  if (f.since_unix_ms && r.sent_at_unix_ms < *f.since_unix_ms) return false;
  return true;
}

bool read(core::json::Reader& r, TraceFilter& out) {
  using F = TraceFilter;
  return core::read_members<kFilter, &F::provider, &F::model, &F::session_id, &F::since_unix_ms>(
      r, out);
}

core::Result<TraceFilter> read_trace_filter(std::string_view text) {
  return core::json::from_text<TraceFilter>(text);
}

void write_audit_verdict(JsonWriter& w, const AuditVerdict& v) {
  w.begin_object();
  w.member_string("kind", verdict_kind_name(v.kind));
  w.member_string("confidence", audit_confidence_name(v.confidence));
  w.key("violated");
  string_array(w, v.violated);
  w.key("expected_max");
  w.u64(v.expected_max);
  w.key("claimed");
  w.u64(v.claimed);
  w.key("lcp_bytes");
  w.u64(v.lcp_bytes);
  w.key("notes");
  string_array(w, v.notes);
  w.end_object();
}

// request_id, session_id and ttft_ms are written as null when absent. lcp_token_upper, the
// headers, the hints, the verdict and the error are left out. Keep this split when adding fields.
void write_trace_record(JsonWriter& w, const TraceRecord& r) {
  w.begin_object();
  w.member_string("provider", r.provider);
  w.member_string("model", r.model);
  opt_string(w, "request_id", r.request_id);
  opt_string(w, "session_id", r.session_id);
  w.member_string("call_id", r.call_id);
  w.key("sent_at_unix_ms");
  w.u64(r.sent_at_unix_ms);
  if (r.lcp_token_upper) {
    w.key("lcp_token_upper");
    w.u64(*r.lcp_token_upper);
  }
  opt_u64(w, "ttft_ms", r.ttft_ms);
  w.key("fingerprint");
  write_fingerprint(w, r.fingerprint);
  w.key("usage");
  write_usage(w, r.usage);
  if (r.response_cache_headers) {
    w.key("response_cache_headers");
    w.begin_object();
    for (const auto& [name, value] : *r.response_cache_headers) {
      // Only the value is replaced; the header name stays, so an export shows which sensitive
      // headers came back.
      w.member_string(name, core::is_sensitive_name(name) ? core::kRedacted : value);
    }
    w.end_object();
  }
  if (r.request_cache_hints) {
    w.key("request_cache_hints");
    w.begin_object();
    w.key("requested_write");
    w.boolean(r.request_cache_hints->requested_write);
    w.end_object();
  }
  if (r.verdict) {
    w.key("verdict");
    write_audit_verdict(w, *r.verdict);
  }
  if (r.error) w.member_string("error", *r.error);
  w.end_object();
}

std::string trace_record_to_json(const TraceRecord& record) {
  std::string out;
  JsonWriter w(out);
  write_trace_record(w, record);
  return out;
}

// verdict_counts becomes an object whose keys are the kind strings in vector order, with no
// sorting done here.
std::string write_trace_stats_list(const std::vector<TraceStats>& stats) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& s : stats) {
    w.begin_object();
    w.member_string("provider", s.provider);
    w.member_string("model", s.model);
    w.key("requests");
    w.u64(s.requests);
    w.key("input_tokens_total");
    w.u64(s.input_tokens_total);
    w.key("claimed_cache_read_total");
    w.u64(s.claimed_cache_read_total);
    w.key("claimed_cache_write_total");
    w.u64(s.claimed_cache_write_total);
    opt_f64(w, "reported_hit_rate", s.reported_hit_rate);
    opt_f64(w, "client_upper_bound_hit_rate", s.client_upper_bound_hit_rate);
    w.key("verdict_counts");
    w.begin_object();
    for (const auto& [kind, n] : s.verdict_counts) {
      w.key(kind);
      w.u64(n);
    }
    w.end_object();
    opt_u64(w, "ttft_p50_ms", s.ttft_p50_ms);
    opt_u64(w, "ttft_p95_ms", s.ttft_p95_ms);
    w.key("errors");
    w.u64(s.errors);
    w.end_object();
  }
  w.end_array();
  return out;
}

// breaks is written as an array even when empty; prefix_stability is written as a plain number.
std::string write_session_chain_view(const SessionChainView& v) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member_string("session_id", v.session_id);
  w.key("record_ids");
  string_array(w, v.record_ids);
  w.key("prefix_stability");
  w.f64(v.prefix_stability);
  w.key("breaks");
  w.begin_array();
  for (const auto& b : v.breaks) write_chain_break(w, b);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace welko::engine
