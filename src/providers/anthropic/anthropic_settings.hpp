#pragma once
// AnthropicConfig: what stays the same from call to call of a directly reached Anthropic model.
// Plain value; copy freely. The key is never read from the environment: the key held here, empty
// or not, is the key sent.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/record_types.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::anthropic {

inline constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicApiVersion = "2023-06-01";
inline constexpr std::string_view kAnthropicProviderName = "anthropic.messages";

struct AnthropicConfig {
  std::string api_key;                    // "x-api-key", unless auth_token is set
  std::optional<std::string> auth_token;  // "authorization: Bearer {}" in place of the key
  std::string base_url = std::string(kDefaultAnthropicBaseUrl);  // requests: {base_url}/v1/messages
  std::string api_version = std::string(kAnthropicApiVersion);
  std::string provider_name = std::string(kAnthropicProviderName);
  std::optional<std::map<std::string, std::string>> headers;  // extra headers of every call
  std::optional<core::JsonValue> body_overrides;  // model-level; a call's own merge over them
  std::optional<std::string> api_key_source;      // reported; absent reads "explicit"
  transport::RetryConfig retry_config;            // 2 s, 2 retries, factor 2
};

// Settings for `api_key` with every other field at its default. Cannot fail.
AnthropicConfig anthropic_config_new(std::string api_key);
// The settings with base_url = anthropic_base_url(base_url). Cannot fail.
AnthropicConfig anthropic_config_with_base_url(AnthropicConfig config, std::string_view base_url);
// Empty gives the default endpoint; otherwise trailing "/" removed, then one trailing "/v1" and
// the "/" before it (every request appends "/v1/messages" itself). The result may be empty.
std::string anthropic_base_url(std::string_view base_url);

}  // namespace welko::providers::anthropic
