#include "providers/google/gemini_call.hpp"

#include "providers/call_request.hpp"
#include "providers/google/gemini_response.hpp"
#include "providers/google/gemini_wire.hpp"
#include "providers/google/media_request.hpp"
#include "providers/google/path_segment.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::google {
namespace {

transport::HttpRequest gemini_request(GeminiCall& call, const core::CallOptions& options) {
  return json_post_request(std::move(call.url), std::move(call.headers), call.body, options);
}

std::string_view metadata_key(GeminiFlavor flavor) {
  return flavor == GeminiFlavor::Gemini ? "google" : "googleVertex";
}

std::optional<std::string> date_header(const transport::HeaderMap& headers) {
  auto it = headers.find("date");
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

core::Result<std::string> gemini_model_path(std::string_view model_id) {
  std::string path;
  if (model_id.find('/') == std::string_view::npos) path = "models/";
  std::size_t start = 0;
  while (true) {
    std::size_t slash = model_id.find('/', start);
    std::string_view segment = model_id.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return core::CoreError::invalid_argument(
          "model id must not hold a \".\" or \"..\" path segment: \"" + std::string(model_id) +
          "\"");
    }
    path += encode_path_segment(segment);
    if (slash == std::string_view::npos) break;
    path.push_back('/');
    start = slash + 1;
  }
  return path;
}

std::string gemini_url(std::string_view base, std::string_view model_path, bool stream) {
  std::string url;
  url.reserve(base.size() + model_path.size() + 40);
  url += base;
  url.push_back('/');
  url += model_path;
  url += stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
  return url;
}

transport::HeaderList gemini_headers(std::string_view api_key,
                                     const std::optional<core::HeaderMap>& call_headers) {
  transport::HeaderList list = google_media_headers(api_key, call_headers);
  list.emplace_back("Content-Type", "application/json");
  return list;
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> send_gemini_generate(
    GeminiCall call, const core::CallOptions& options) {
  auto response = co_await transport::send_json_with_timeout(
      gemini_request(call, options), call.retry, transport::kGoogleErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();

  auto parsed = deserialize_generate_content_response(response->body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  GenerateContentResponse& answer = *parsed;
  if (answer.candidates.empty()) {
    co_return core::CoreError::invalid_response_data("no candidates in response");
  }
  Candidate& candidate = answer.candidates.front();
  const std::string_view key = metadata_key(call.flavor);

  core::DoGenerateResult out;
  out.provider_metadata = core::JsonValue(gemini_response_metadata(key, answer, candidate));
  std::optional<std::string> finish_reason = std::move(candidate.finish_reason);
  // The candidate moves into the mapping: its parts' JSON members are taken, not copied.
  CandidateConversion converted = call.flavor == GeminiFlavor::Gemini
                                      ? convert_gemini_candidate_content(std::move(candidate), key)
                                      : convert_vertex_candidate_content(std::move(candidate));
  out.content = std::move(converted.content);
  out.finish_reason = finish_reason
                          ? map_gemini_finish_reason(*finish_reason, converted.has_function_call)
                          : core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  if (answer.usage_metadata) out.usage = convert_gemini_usage(*answer.usage_metadata);
  out.warnings = std::move(call.warnings);
  out.response.id = std::move(answer.response_id);
  out.response.model_id = std::move(answer.model_version);
  if (call.flavor == GeminiFlavor::Vertex) out.response.timestamp = date_header(response->headers);
  out.request_body = core::JsonValue(std::move(call.body));
  out.response_headers = std::move(response->headers);
  co_return out;
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> send_gemini_stream(
    GeminiCall call, const core::CallOptions& options) {
  auto response = co_await transport::send_streaming(gemini_request(call, options), call.retry,
                                                     transport::kGoogleErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();

  std::optional<std::string> date;
  if (call.flavor == GeminiFlavor::Vertex) date = date_header(response->headers);
  auto decoder = std::make_unique<transport::SseDecoder>(std::move(response->body),
                                                         transport::kMaxSseFrameBytes);
  core::DoStreamResult out;
  out.stream = gemini_chat_stream_events(std::move(decoder), call.flavor, std::move(call.warnings),
                                         std::move(date));
  out.request_body = core::JsonValue(std::move(call.body));
  out.response_headers = std::move(response->headers);
  co_return out;
}

}  // namespace welko::providers::google
