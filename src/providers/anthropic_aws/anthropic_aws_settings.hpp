#pragma once
// AnthropicAwsConfig: the settings of the Anthropic Messages API as hosted on AWS: a regional base
// URL, an API key or AWS credentials for Signature Version 4, an optional workspace id. Plain
// value; copy freely. No configured headers, body overrides or provider name.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "providers/aws/sigv4.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::anthropic_aws {

inline constexpr std::string_view kAnthropicAwsProvider = "anthropic-aws";
inline constexpr std::string_view kAnthropicAwsSigningService = "aws-external-anthropic";

struct AnthropicAwsAuth {
  struct ApiKey {
    std::string key;
  };
  struct Sigv4 {
    aws::AwsCredentials credentials;
  };
  std::variant<ApiKey, Sigv4> value;
};

struct AnthropicAwsConfig {
  std::string base_url;  // requests go to {base_url}/messages
  AnthropicAwsAuth auth;
  std::string api_version = "2023-06-01";
  std::optional<std::string> workspace_id;    // "anthropic-workspace-id"
  std::optional<std::string> api_key_source;  // reported; absent reads "explicit"
  transport::RetryConfig retry_config;
  // The region as it stands in the default host name; cleared when a caller's base URL replaces
  // it. Checked when a request is built: outside text must not change which host is called.
  std::optional<std::string> region_in_host;
};

// The regional endpoint "https://aws-external-anthropic.{region}.api.aws/v1" (region inserted
// unchanged) with the key as ApiKey auth. Cannot fail.
AnthropicAwsConfig anthropic_aws_config_new(std::string api_key, std::string_view region);
// base_url = normalize_base_url(base_url) (one trailing "/" dropped; no "/v1" stripping). Cannot
// fail.
AnthropicAwsConfig anthropic_aws_config_with_base_url(AnthropicAwsConfig config,
                                                      std::string_view base_url);

// Whether `region` may stand in a host name: non-empty ASCII letters, digits and "-".
bool is_host_safe_region(std::string_view region);

}  // namespace welko::providers::anthropic_aws
