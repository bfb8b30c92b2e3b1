#pragma once
// CohereSettings, what every Cohere model (chat, embedding, reranking) is built from, and
// CohereModelState, the record such a model holds. Plain values; copy freely; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "transport/request/retry_config.hpp"

namespace welko::providers::cohere {

// The public version-2 endpoint, without a trailing slash.
inline constexpr std::string_view kCohereDefaultBaseUrl = "https://api.cohere.com/v2";

struct CohereSettings {
  std::string api_key;
  std::string base_url = std::string(kCohereDefaultBaseUrl);
  // Reported as the provider record's api_key_source when set; the factories leave it absent.
  std::optional<std::string> api_key_env;
  transport::RetryConfig retry_config;  // 2 s, 2 retries, factor 2
};

struct CohereModelState {
  std::string model_id;  // sent unchanged as the "model" of every request
  std::string api_key;
  std::string base_url;
  std::optional<std::string> api_key_env;
  transport::RetryConfig retry_config;
};

// The key as given (the empty one too), the default base URL and retries. Cannot fail.
CohereSettings cohere_settings_new(std::string api_key);

// `settings` with the base URL replaced by `base_url` less one trailing "/" (a lone "/" becomes
// empty). Nothing else is checked: a malformed URL fails only when a request is sent.
CohereSettings cohere_settings_with_base_url(CohereSettings settings, std::string_view base_url);

// The model id with copies of the four settings fields. Cannot fail.
CohereModelState cohere_model_state_new(const CohereSettings& settings, std::string_view model_id);

}  // namespace welko::providers::cohere
