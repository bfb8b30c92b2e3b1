#include "providers/tavily/tavily_settings.hpp"

#include "transport/http/base_url.hpp"

namespace welko::providers::tavily {

TavilySettings tavily_settings_new(std::string_view api_key) {
  TavilySettings settings;
  settings.api_key = std::string(api_key);
  return settings;
}

TavilySettings tavily_settings_with_base_url(TavilySettings settings, std::string_view base_url) {
  settings.base_url = transport::normalize_base_url(base_url);
  return settings;
}

}  // namespace welko::providers::tavily
