#include "transport/request/exchange_hooks.hpp"

#include <variant>

#include "core/json/json_writer.hpp"
#include "core/recorder.hpp"
#include "core/text/utf8.hpp"
#include "transport/request/exchange_text.hpp"

namespace welko::transport {

std::uint64_t whole_ms_between(std::chrono::steady_clock::time_point from,
                               std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

namespace {

// Both header containers hold (name, value) pairs; only their order and uniqueness differ.
template <class Headers>
core::RecordedHeaders redact(const Headers& headers) {
  core::RecordedHeaders out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    out.emplace_back(name, core::is_sensitive_name(name) ? std::string(core::kRedacted) : value);
  }
  return out;
}

}  // namespace

core::RecordedHeaders redact_header_values(const HeaderList& headers) { return redact(headers); }

core::RecordedHeaders redact_header_map(const HeaderMap& headers) { return redact(headers); }

namespace {

std::optional<std::string> recorded_text(std::string text) {
  text = cut_for_record(std::move(text));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

core::HttpRecord http_record_from_request(const HttpRequest& request) {
  core::HttpRecord r;
  r.method = std::string(http_method_lower_name(request.method));
  r.url = request.url;
  r.headers = redact_header_values(request.headers);
  if (const auto* j = std::get_if<JsonBody>(&request.body)) {
    // Redacted like the recorded options: a body may carry a credential member (an MCP server's
    // "authorization_token", a key in body overrides).
    r.body = recorded_text(core::redacted_json_text(j->value()));
  } else if (const auto* b = std::get_if<BytesBody>(&request.body)) {
    // Only the first 1 MiB (plus a partial character) can survive the cut: decode no more.
    const std::string_view data(b->data);
    r.body = recorded_text(core::utf8_lossy(data.substr(0, kRecordedBodyLimit + 4)));
  }
  return r;
}

core::ResponseRecord response_record_new(std::uint16_t status, core::RecordedHeaders headers,
                                         std::string_view body) {
  core::ResponseRecord r;
  r.status = status;
  r.headers = std::move(headers);
  const std::size_t keep = core::truncate_at_char_boundary(body, kRecordedBodyLimit);
  if (keep > 0) r.body = std::string(body.substr(0, keep));
  return r;
}

void report_exchange(const HttpRequest& request, std::uint32_t attempt, std::uint64_t latency_ms,
                     std::string error, std::optional<core::ResponseRecord> response) {
  if (!request.recording || !request.recording->recorder) return;
  core::HttpExchange e;
  e.attempt = attempt;
  e.request = http_record_from_request(request);
  e.response = std::move(response);
  e.timing.latency_ms = latency_ms;
  e.error = std::move(error);
  e.finalized = true;
  request.recording->recorder->record_exchange(request.recording->call_id, std::move(e));
}

void record_exchange_if_recording(const HttpRequest& request, core::HttpExchange exchange) {
  if (!request.recording || !request.recording->recorder) return;
  request.recording->recorder->record_exchange(request.recording->call_id, std::move(exchange));
}

void mark_transport_closed(const HttpRequest& request) {
  if (!request.recording || !request.recording->recorder) return;
  request.recording->recorder->close_transport(request.recording->call_id);
}

void StreamCapture::append(std::string_view chunk) {
  if (truncated) return;
  const std::size_t room = kRecordedBodyLimit - bytes.size();
  if (chunk.size() <= room) {
    bytes.append(chunk);
  } else {
    bytes.append(chunk.substr(0, room));
    truncated = true;
  }
}

void record_body_text(StreamCapture& capture, std::optional<std::string> error) {
  if (!capture.recording.recorder) return;
  core::ResponseRecord r;
  r.status = capture.status;
  r.headers = capture.headers;
  if (!capture.bytes.empty()) {
    std::string text = core::utf8_lossy(capture.bytes);
    if (capture.truncated) {
      // A character cut at the 1 MiB edge decodes as one or more U+FFFD: drop them before the
      // marker.
      while (text.size() >= core::kReplacementChar.size() &&
             std::string_view(text).substr(text.size() - core::kReplacementChar.size()) ==
                 core::kReplacementChar) {
        text.resize(text.size() - core::kReplacementChar.size());
      }
      text.append(kTruncationMarker);
    }
    r.body = std::move(text);
  }
  r.stream_chunks = capture.chunks;
  r.ttfb_ms = capture.ttfb_ms;
  auto& rec = *capture.recording.recorder;
  rec.finish_stream_exchange(capture.recording.call_id, capture.attempt, std::move(r),
                             std::move(error));
  rec.close_transport(capture.recording.call_id);
}

}  // namespace welko::transport
