#include "providers/google/google_settings.hpp"

#include "transport/http/base_url.hpp"

namespace welko::providers::google {

GoogleSettings google_settings_new(std::string_view api_key) {
  GoogleSettings settings;
  settings.api_key = std::string(api_key);
  return settings;
}

GoogleSettings google_settings_with_base_url(GoogleSettings settings, std::string_view base_url) {
  settings.base_url = transport::normalize_base_url(base_url);
  return settings;
}

GoogleModelState google_model_state_new(const GoogleSettings& settings, std::string_view model_id) {
  return GoogleModelState{std::string(model_id), settings.api_key, settings.base_url,
                          settings.api_key_env, settings.retry_config};
}

}  // namespace welko::providers::google
