#pragma once
// TavilySettings: what the Tavily search model is built from. Unlike the other services' settings
// it carries no RetryConfig: the search request always uses the default retries. Plain values;
// the builders never fail and validate nothing; nothing here reads the environment.

#include <string>
#include <string_view>

namespace welko::providers::tavily {

// The public Tavily API, without a trailing "/".
inline constexpr std::string_view kTavilyDefaultBaseUrl = "https://api.tavily.com";

struct TavilySettings {
  std::string api_key;  // sent as "Authorization: Bearer {key}", never in the URL
  std::string base_url = std::string(kTavilyDefaultBaseUrl);
};

// The key as given (the empty one too) and the default base URL.
TavilySettings tavily_settings_new(std::string_view api_key);
// `settings` with base_url := normalize_base_url(base_url) (one trailing "/" dropped, "/" -> "").
TavilySettings tavily_settings_with_base_url(TavilySettings settings, std::string_view base_url);

}  // namespace welko::providers::tavily
