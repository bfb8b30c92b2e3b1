/*
 * Writes one HTTP attempt's records as compact JSON and hides secret values. is_sensitive_name is
 * the single name test. redact_json rewrites a Boost.JSON tree that it owns, while
 * redacted_json_text walks the same tree read-only and writes the redacted text straight to a
 * JsonWriter; both apply the same rule to arrays, objects and scalars. The write_* functions nest:
 * write_http_exchange calls the request, response and timing writers in member order, and
 * http_exchange_to_json runs it into a fresh string.
 */
#include "core/http_exchange.hpp"

#include "core/records/write_helpers.hpp"

namespace welko::core {

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

void write_headers(json::JsonWriter& w, const RecordedHeaders& headers) {
  w.begin_array();
  for (const auto& [name, value] : headers) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
}

// The key is always written; an absent value becomes null instead of dropping the member.
void write_opt_u64(json::JsonWriter& w, std::string_view key,
                   const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

}  // namespace

// Lower-cases only ASCII A to Z into a scratch copy; other bytes pass unchanged. For example,
// "X-Api-Key" becomes "x-api-key", which contains "api-key" and so is sensitive.
bool is_sensitive_name(std::string_view name) {
  // Header names are short; a small stack buffer avoids an allocation on every recorded header.
  char buf[128];
  std::string heap;
  char* lower = buf;
  // Only names longer than 128 bytes use the heap string; a name of exactly 128 bytes still fits
  // buf.
  if (name.size() > sizeof(buf)) {
    heap.resize(name.size());
    lower = heap.data();
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view l(lower, name.size());
  // Short names must match exactly, so a name that merely contains "key" is not sensitive. The
  // longer patterns match anywhere, so "proxy-authorization" is caught.
  return l == "key" || l == "cookie" || l == "set-cookie" || l == "x-amz-security-token" ||
         contains(l, "authorization") || contains(l, "api-key") || contains(l, "api_key") ||
         contains(l, "apikey");
}

// Arrays and objects are walked recursively and scalars come back unchanged. Under a sensitive
// name the whole value, even an object or array, becomes the redacted string.
boost::json::value redact_json(boost::json::value value) {
  if (auto* arr = value.if_array()) {
    for (auto& element : *arr) element = redact_json(std::move(element));
  } else if (auto* obj = value.if_object()) {
    // In place: the members keep their names and places; only values change.
    for (auto& member : *obj) {
      if (is_sensitive_name(member.key())) {
        member.value() = boost::json::string(kRedacted);
      } else {
        member.value() = redact_json(std::move(member.value()));
      }
    }
  }
  return value;
}

namespace {

// Mirrors redact_json but reads the value as const and writes while walking, so no redacted tree
// is built first.
void write_redacted(json::JsonWriter& w, const boost::json::value& value) {
  if (const auto* arr = value.if_array()) {
    w.begin_array();
    for (const auto& element : *arr) write_redacted(w, element);
    w.end_array();
  } else if (const auto* obj = value.if_object()) {
    w.begin_object();
    for (const auto& member : *obj) {
      w.key(member.key());
      if (is_sensitive_name(member.key())) {
        w.string(kRedacted);
      } else {
        write_redacted(w, member.value());
      }
    }
    w.end_object();
  } else {
    // Scalars are written as they are; string contents are never scanned for secrets.
    w.value(value);
  }
}

}  // namespace

std::string redacted_json_text(const boost::json::value& value) {
  std::string out;
  json::JsonWriter w(out);
  write_redacted(w, value);
  return out;
}

void write_http_record(json::JsonWriter& w, const HttpRecord& r) {
  w.begin_object();
  w.member_string("method", r.method);
  w.member_string("url", r.url);
  w.key("headers");
  write_headers(w, r.headers);
  detail::member_or_null(w, "body", r.body);
  w.end_object();
}

// ttfb_ms is the only optional left out when empty; body and stream_chunks are written even when
// absent.
void write_response_record(json::JsonWriter& w, const ResponseRecord& r) {
  w.begin_object();
  w.key("status");
  w.u64(r.status);
  w.key("headers");
  write_headers(w, r.headers);
  detail::member_or_null(w, "body", r.body);
  write_opt_u64(w, "stream_chunks", r.stream_chunks);
  if (r.ttfb_ms) {
    w.key("ttfb_ms");
    w.u64(*r.ttfb_ms);
  }
  w.end_object();
}

void write_timing_record(json::JsonWriter& w, const TimingRecord& r) {
  w.begin_object();
  w.key("latency_ms");
  w.u64(r.latency_ms);
  write_opt_u64(w, "ttfb_ms", r.ttfb_ms);
  w.end_object();
}

// response is written as null when no response arrived; the other three records are always
// objects.
void write_http_exchange(json::JsonWriter& w, const HttpExchange& e) {
  w.begin_object();
  w.key("attempt");
  w.u64(e.attempt);
  w.key("request");
  write_http_record(w, e.request);
  w.key("response");
  if (e.response) {
    write_response_record(w, *e.response);
  } else {
    w.null();
  }
  w.key("timing");
  write_timing_record(w, e.timing);
  detail::member_or_null(w, "error", e.error);
  w.key("finalized");
  w.boolean(e.finalized);
  w.end_object();
}

std::string http_exchange_to_json(const HttpExchange& e) {
  std::string out;
  json::JsonWriter w(out);
  write_http_exchange(w, e);
  return out;
}

}  // namespace welko::core
