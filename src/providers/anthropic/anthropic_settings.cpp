/*
 * Builds AnthropicConfig values and normalises base URLs so that appending "/v1/messages" never
 * doubles the version segment.
 */
#include "providers/anthropic/anthropic_settings.hpp"

namespace welko::providers::anthropic {
namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

AnthropicConfig anthropic_config_new(std::string api_key) {
  AnthropicConfig config;
  config.api_key = std::move(api_key);
  return config;
}

AnthropicConfig anthropic_config_with_base_url(AnthropicConfig config, std::string_view base_url) {
  config.base_url = anthropic_base_url(base_url);
  return config;
}

std::string anthropic_base_url(std::string_view base_url) {
  if (base_url.empty()) return std::string(kDefaultAnthropicBaseUrl);
  std::string_view s = trim_slashes(base_url);
  if (s.ends_with("/v1")) s = trim_slashes(s.substr(0, s.size() - 3));
  return std::string(s);
}

}  // namespace welko::providers::anthropic
