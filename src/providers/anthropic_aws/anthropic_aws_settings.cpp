/*
 * Builds Anthropic-on-AWS configs and checks whether a region can stand in the default host name.
 */
#include "providers/anthropic_aws/anthropic_aws_settings.hpp"

#include "transport/http/base_url.hpp"

namespace welko::providers::anthropic_aws {

AnthropicAwsConfig anthropic_aws_config_new(std::string api_key, std::string_view region) {
  AnthropicAwsConfig config;
  // The region is inserted as given; it is checked only when a request is built, through
  // `region_in_host`.
  config.base_url = "https://aws-external-anthropic." + std::string(region) + ".api.aws/v1";
  config.auth.value = AnthropicAwsAuth::ApiKey{std::move(api_key)};
  config.region_in_host = std::string(region);
  return config;
}

AnthropicAwsConfig anthropic_aws_config_with_base_url(AnthropicAwsConfig config,
                                                      std::string_view base_url) {
  config.base_url = transport::normalize_base_url(base_url);
  // The new URL no longer holds the region, so requests check this base URL with
  // `check_signable_base_url` instead.
  config.region_in_host.reset();
  return config;
}

// For example, "eu-west-1" gives true, while "" and "eu.west" give false.
bool is_host_safe_region(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace welko::providers::anthropic_aws
