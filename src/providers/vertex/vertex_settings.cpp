#include "providers/vertex/vertex_settings.hpp"

#include "providers/google/path_segment.hpp"
#include "transport/http/base_url.hpp"

namespace welko::providers::vertex {
namespace {

bool is_host_label(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> vertex_base_url(std::string_view project, std::string_view location) {
  if (!is_host_label(location)) {
    return core::CoreError::invalid_argument(
        "Vertex location must be made of ASCII letters, digits and \"-\" (it names the host): \"" +
        std::string(location) + "\"");
  }
  std::string url = "https://";
  if (location == "global") {
    url += "aiplatform.googleapis.com";
  } else if (location == "us" || location == "eu") {
    url += "aiplatform.";
    url += location;
    url += ".rep.googleapis.com";
  } else {
    url += location;
    url += "-aiplatform.googleapis.com";
  }
  url += "/v1beta1/projects/";
  url += google::encode_path_segment(project);
  url += "/locations/";
  url += google::encode_path_segment(location);
  url += "/publishers/google";
  return url;
}

VertexSettings vertex_settings_new(std::string_view access_token, std::string_view project,
                                   std::string_view location) {
  VertexSettings settings;
  settings.auth.value = VertexAuth::AccessToken{std::string(access_token)};
  if (auto url = vertex_base_url(project, location); url.ok()) settings.base_url = std::move(*url);
  settings.project = std::string(project);
  settings.location = std::string(location);
  return settings;
}

VertexSettings vertex_settings_with_base_url(VertexSettings settings, std::string_view base_url) {
  settings.base_url = transport::normalize_base_url(base_url);
  settings.base_url_from_location = false;
  return settings;
}

}  // namespace welko::providers::vertex
