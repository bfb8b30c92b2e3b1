#pragma once
// VertexSettings: what the Vertex AI chat model is built from. The base URL is derived from the
// project and location (the location picks the host) unless a caller replaces it. Plain values;
// nothing here performs I/O.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::vertex {

// The credential: a bearer access token ("Authorization: Bearer {}") or an Express Mode API key
// ("x-goog-api-key").
struct VertexAuth {
  struct AccessToken {
    std::string token;
  };
  struct ApiKey {
    std::string key;
  };
  std::variant<AccessToken, ApiKey> value;
};

struct VertexSettings {
  VertexAuth auth;
  // The derived URL, or the caller's replacement. Empty when derived from a location that names
  // no host (see vertex_base_url); the model constructor then refuses the settings.
  std::string base_url;
  std::string project;
  std::string location;
  std::optional<std::string> api_key_env;
  transport::RetryConfig retry_config;  // 2 s / 2 retries / x2
  bool base_url_from_location = true;   // false once vertex_settings_with_base_url replaced it
};

// "https://{host}/v1beta1/projects/{project}/locations/{location}/publishers/google": host
// "aiplatform.googleapis.com" for "global", "aiplatform.{us|eu}.rep.googleapis.com" for the two
// multi-regions, else "{location}-aiplatform.googleapis.com". Project and location are
// percent-encoded as path segments. InvalidArgument when the location is empty or holds anything
// but ASCII letters, digits and "-": it goes into the host name, where such text would change
// which server receives the credential. Pure.
[[nodiscard]] core::Result<std::string> vertex_base_url(std::string_view project,
                                                        std::string_view location);

// Bearer-token settings for `project` and `location` (copied) with the derived base URL. Never
// fails: a location that names no host is reported by the model constructor.
VertexSettings vertex_settings_new(std::string_view access_token, std::string_view project,
                                   std::string_view location);
// `settings` with base_url := normalize_base_url(base_url); project and location stop mattering.
VertexSettings vertex_settings_with_base_url(VertexSettings settings, std::string_view base_url);

}  // namespace welko::providers::vertex
