#pragma once
// The records of one HTTP attempt as the transport reports it to a call's Recorder: HttpExchange
// with its HttpRecord, ResponseRecord and TimingRecord, their compact JSON writers (the recording
// line format), and is_sensitive_name, the test that decides which header values are "[REDACTED]".
// Plain values; copy freely. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json/json_writer.hpp"

namespace welko::core {

using RecordedHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kRedacted = "[REDACTED]";

struct HttpRecord {
  std::string method;               // "get", "post", "put", "delete", "patch"
  std::string url;                  // query included
  RecordedHeaders headers;          // sending order, sensitive values already redacted
  std::optional<std::string> body;  // at most 1 MiB, cut at a character boundary

  bool operator==(const HttpRecord&) const = default;
};

struct ResponseRecord {
  std::uint16_t status = 0;
  RecordedHeaders headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> stream_chunks;  // streamed responses only
  std::optional<std::uint64_t> ttfb_ms;  // streamed responses only; left out of JSON when none

  bool operator==(const ResponseRecord&) const = default;
};

struct TimingRecord {
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> ttfb_ms;  // written as null when none

  bool operator==(const TimingRecord&) const = default;
};

struct HttpExchange {
  std::uint32_t attempt = 0;  // counted from 0; joins every report of one attempt
  HttpRecord request;
  std::optional<ResponseRecord> response;
  TimingRecord timing;
  std::optional<std::string> error;
  bool finalized = true;

  bool operator==(const HttpExchange&) const = default;
};

// True when the ASCII-lower-cased name is exactly "key", "cookie", "set-cookie" or
// "x-amz-security-token", or contains "authorization", "api-key", "api_key" or "apikey".
bool is_sensitive_name(std::string_view name);

// The value with every object member whose name is sensitive replaced by the string "[REDACTED]"
// (whatever it held; a nested value is not visited); other members and array elements redacted
// recursively, names and order kept. Strings are never inspected. Takes over `value`. Pure.
boost::json::value redact_json(boost::json::value value);
// The compact JSON text of redact_json(value), written without copying `value`. Pure.
std::string redacted_json_text(const boost::json::value& value);

// Compact JSON writers, members in record order; absent values are null except
// ResponseRecord.ttfb_ms, which is left out.
void write_http_record(json::JsonWriter& w, const HttpRecord& r);
void write_response_record(json::JsonWriter& w, const ResponseRecord& r);
void write_timing_record(json::JsonWriter& w, const TimingRecord& r);
void write_http_exchange(json::JsonWriter& w, const HttpExchange& e);
std::string http_exchange_to_json(const HttpExchange& e);

}  // namespace welko::core
