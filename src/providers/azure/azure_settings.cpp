#include "providers/azure/azure_settings.hpp"

#include "transport/http/base_url.hpp"

namespace welko::providers::azure {

AzureSettings azure_settings_new() { return AzureSettings{}; }

AzureSettings azure_settings_with_api_key(AzureSettings settings, std::string_view key) {
  settings.auth = AzureApiKey{std::string(key)};
  return settings;
}

AzureSettings azure_settings_with_base_url(AzureSettings settings, std::string_view base_url) {
  settings.base_url = transport::normalize_base_url(base_url);
  return settings;
}

AzureSettings azure_settings_with_api_version(AzureSettings settings,
                                              std::string_view api_version) {
  settings.api_version = std::string(api_version);
  return settings;
}

AzureSettings azure_settings_with_resource_name(AzureSettings settings,
                                                std::string_view resource_name) {
  settings.resource_name = std::string(resource_name);
  return settings;
}

core::Result<AzureSettings> azure_settings_validate(AzureSettings settings) {
  if (!settings.resource_name && !settings.base_url) {
    return core::CoreError::invalid_argument(
        "Azure OpenAI requires either `resource_name` or `base_url` to be set.");
  }
  return settings;
}

}  // namespace welko::providers::azure
