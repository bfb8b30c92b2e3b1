#pragma once
// The transport's reports to a call's Recorder. Every hook is a no-op (and builds nothing) when the
// request carries no RecordingContext. Bodies are recorded as text of at most 1 MiB; values of
// sensitive header names are recorded as "[REDACTED]". Plain synchronous calls into the recorder,
// made from whichever thread runs the request or polls the stream.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_exchange.hpp"
#include "core/recording_context.hpp"
#include "transport/http/http_request.hpp"

namespace welko::transport {

inline constexpr std::string_view kTruncationMarker = "\xE2\x80\xA6(truncated)";  // "…(truncated)"

// Whole milliseconds between two instants (0 when `to` is earlier).
std::uint64_t whole_ms_between(std::chrono::steady_clock::time_point from,
                               std::chrono::steady_clock::time_point to);

// Each pair copied, the value "[REDACTED]" when is_sensitive_name holds for the name; order kept.
core::RecordedHeaders redact_header_values(const HeaderList& headers);
// The map's entries in its order, redacted the same way (the form of a successful response).
core::RecordedHeaders redact_header_map(const HeaderMap& headers);

// method in lower case; url unchanged; the request's own headers redacted; body: Json as compact
// text, Bytes decoded lossily, Empty none; cut to 1 MiB at a character boundary, empty text none.
core::HttpRecord http_record_from_request(const HttpRequest& request);

// A response with an error status: the body cut to 1 MiB at a character boundary (empty: none), no
// stream_chunks, no ttfb_ms. `headers` are taken as given (already redacted by the caller).
core::ResponseRecord response_record_new(std::uint16_t status, core::RecordedHeaders headers,
                                         std::string_view body);

// Reports one finalized attempt: {attempt, request record, response, timing{latency, no ttfb},
// error, finalized true}.
void report_exchange(const HttpRequest& request, std::uint32_t attempt, std::uint64_t latency_ms,
                     std::string error, std::optional<core::ResponseRecord> response);
void record_exchange_if_recording(const HttpRequest& request, core::HttpExchange exchange);
void mark_transport_closed(const HttpRequest& request);

// What a streamed response keeps for its recording: present only while recording.
struct StreamCapture {
  core::RecordingContext recording;
  std::uint32_t attempt = 0;
  std::uint16_t status = 0;
  core::RecordedHeaders headers;  // redacted
  std::optional<std::uint64_t> ttfb_ms;
  std::string bytes;  // at most kRecordedBodyLimit
  bool truncated = false;
  std::uint64_t chunks = 0;

  // Appends what fits of `chunk` under the limit; marks the capture cut when bytes are dropped.
  void append(std::string_view chunk);
};

// Completes the streamed exchange: body = the captured bytes decoded lossily (when cut: trailing
// U+FFFD removed and "…(truncated)" appended; nothing captured: none), stream_chunks, ttfb_ms; then
// finish_stream_exchange(call id, attempt, record, error) and close_transport(call id).
void record_body_text(StreamCapture& capture, std::optional<std::string> error);

}  // namespace welko::transport
