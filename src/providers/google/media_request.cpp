#include "providers/google/media_request.hpp"

#include "providers/google/path_segment.hpp"

namespace welko::providers::google {

namespace {

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

// Appends the "/"-separated segments of `text`, each encoded; false at a dot segment.
bool append_segments(std::string& path, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment = text.substr(start, slash - start);
    if (is_dot_segment(segment)) return false;
    path += encode_path_segment(segment);
    if (slash == std::string_view::npos) return true;
    path.push_back('/');
    start = slash + 1;
  }
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":", before any "/".
bool starts_with_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (text.substr(0, colon).find('/') != std::string_view::npos) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> google_models_path(std::string_view model_id) {
  std::string path = "models/";
  if (!append_segments(path, model_id)) {
    return core::CoreError::invalid_argument(
        "model id must not hold a \".\" or \"..\" path segment: \"" + std::string(model_id) + "\"");
  }
  return path;
}

core::Result<std::string> google_operation_path(std::string_view name) {
  std::string path;
  if (starts_with_scheme(name) || !append_segments(path, name)) {
    return core::CoreError::invalid_response_data(
        "Google video operation name is not a path below the base URL: \"" + std::string(name) +
        "\"");
  }
  return path;
}

transport::HeaderList google_media_headers(std::string_view api_key,
                                           const std::optional<core::HeaderMap>& call_headers) {
  core::HeaderMap map;
  map.insert_or_assign("x-goog-api-key", std::string(api_key));
  if (call_headers) {
    for (const auto& [name, value] : *call_headers) map.insert_or_assign(name, value);
  }
  transport::HeaderList list;
  list.reserve(map.size() + 1);
  for (auto& [name, value] : map) list.emplace_back(name, std::move(value));
  return list;
}

}  // namespace welko::providers::google
