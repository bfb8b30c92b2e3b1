/*
 * Builders for OpenAISettings and for the per-model states that copy it. Each with_* builder takes
 * the settings by value, changes one field and returns them, so calls chain without touching the
 * caller's record.
 */
#include "providers/openai_compatible/openai_settings.hpp"

#include <utility>

#include "transport/http/base_url.hpp"

namespace welko::providers {

OpenAISettings openai_settings_new(std::string api_key) {
  OpenAISettings s;
  s.api_key = std::move(api_key);
  return s;
}

OpenAISettings openai_settings_with_base_url(OpenAISettings settings, std::string_view base_url) {
  settings.base_url = transport::normalize_base_url(base_url);
  return settings;
}

OpenAISettings openai_settings_with_api_key_source(OpenAISettings settings,
                                                   std::optional<std::string> source) {
  settings.api_key_source = std::move(source);
  return settings;
}

OpenAIModelState openai_model_state_new(const OpenAISettings& settings, std::string_view model_id) {
  return OpenAIModelState{std::string(model_id), openai_settings_clone(settings)};
}

OpenAIFilesState openai_files_state_new(const OpenAISettings& settings) {
  return OpenAIFilesState{openai_settings_clone(settings)};
}

}  // namespace welko::providers
