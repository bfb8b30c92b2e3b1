#pragma once
// GoogleSettings and GoogleModelState: what the Gemini API models (chat, embedding, image, video)
// are built from. Plain values; the builders never fail and validate nothing (an empty key or
// model id is accepted unchanged). Nothing here performs I/O or reads the environment.

#include <optional>
#include <string>
#include <string_view>

#include "transport/request/retry_config.hpp"

namespace welko::providers::google {

// The public Gemini API endpoint with its version path (no trailing "/").
inline constexpr std::string_view kGeminiDefaultBaseUrl =
    "https://generativelanguage.googleapis.com/v1beta";

struct GoogleSettings {
  std::string api_key;  // sent in "x-goog-api-key", never in the URL
  std::string base_url = std::string(kGeminiDefaultBaseUrl);
  // The key's source as the provider record reports it ("env:NAME"); absent: passed explicitly.
  std::optional<std::string> api_key_env;
  transport::RetryConfig retry_config;  // 2 s / 2 retries / x2
};

// The Gemini model record (chat, embedding and video models hold it unchanged).
struct GoogleModelState {
  std::string model_id;
  std::string api_key;
  std::string base_url;
  std::optional<std::string> api_key_env;
  transport::RetryConfig retry_config;
};

// Settings holding a copy of `api_key`, every other member at its default.
GoogleSettings google_settings_new(std::string_view api_key);
// `settings` with base_url := normalize_base_url(base_url) (one trailing "/" dropped, "/" -> "").
GoogleSettings google_settings_with_base_url(GoogleSettings settings, std::string_view base_url);
// Owned copies of the settings' members and of `model_id`.
GoogleModelState google_model_state_new(const GoogleSettings& settings, std::string_view model_id);

}  // namespace welko::providers::google
