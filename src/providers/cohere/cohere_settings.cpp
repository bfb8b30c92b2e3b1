#include "providers/cohere/cohere_settings.hpp"

#include "transport/http/base_url.hpp"

namespace welko::providers::cohere {

CohereSettings cohere_settings_new(std::string api_key) {
  CohereSettings settings;
  settings.api_key = std::move(api_key);
  return settings;
}

CohereSettings cohere_settings_with_base_url(CohereSettings settings, std::string_view base_url) {
  settings.base_url = transport::normalize_base_url(base_url);
  return settings;
}

CohereModelState cohere_model_state_new(const CohereSettings& settings, std::string_view model_id) {
  return CohereModelState{std::string(model_id), settings.api_key, settings.base_url,
                          settings.api_key_env, settings.retry_config};
}

}  // namespace welko::providers::cohere
