#pragma once
// OpenAISettings: the settings record of every adapter that speaks the OpenAI protocol (the chat
// model for OpenAI, the registry and registered services; the provider handle; the xAI model; the
// OpenAI media models and file uploader). A model holds its own copy by value; nothing in it is
// shared or changed once the model is built. Copying is a deep copy (the header map keeps its
// order). Builders below never fail and validate nothing (an empty key is accepted).

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "providers/openai_compatible/provider_profile.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers {

// The public OpenAI v1 endpoint (no trailing "/").
inline constexpr std::string_view kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAIDefaultProvider = "openai";

struct OpenAISettings {
  std::string api_key;  // sent as the bearer credential
  std::string base_url = std::string(kOpenAIDefaultBaseUrl);
  // The provider_id of the models built on these settings; the registry path puts the row's name.
  std::string provider = std::string(kOpenAIDefaultProvider);
  // "explicit" or "env:NAME" when the registry path resolved the key; absent for direct factories.
  std::optional<std::string> api_key_source;
  std::optional<std::string> organization;           // header "OpenAI-Organization"
  std::optional<std::string> project;                // header "OpenAI-Project"
  std::optional<boost::json::value> body_overrides;  // merged last into every chat body
  transport::RetryConfig retry;                      // 2 s / 2 retries / ×2
  ProviderProfile profile;
  std::optional<std::map<std::string, std::string>> headers;  // extra request headers

  bool operator==(const OpenAISettings&) const = default;
};

// A record holding `api_key` with every other field at its default.
OpenAISettings openai_settings_new(std::string api_key);
// `settings` with base_url := normalize_base_url(base_url) (one trailing "/" dropped).
OpenAISettings openai_settings_with_base_url(OpenAISettings settings, std::string_view base_url);
// `settings` with api_key_source replaced (absent when `source` is).
OpenAISettings openai_settings_with_api_key_source(OpenAISettings settings,
                                                   std::optional<std::string> source);
// A deep, independent copy.
inline OpenAISettings openai_settings_clone(const OpenAISettings& settings) { return settings; }

// The state of the OpenAI media models (image, speech, embedding, transcription).
struct OpenAIModelState {
  std::string model_id;
  OpenAISettings settings;
};
// The model id copied and the settings cloned; the caller keeps its own settings.
OpenAIModelState openai_model_state_new(const OpenAISettings& settings, std::string_view model_id);

// The state of the file uploader: a clone of the settings.
struct OpenAIFilesState {
  OpenAISettings settings;
};
OpenAIFilesState openai_files_state_new(const OpenAISettings& settings);

}  // namespace welko::providers
