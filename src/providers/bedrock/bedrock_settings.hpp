#pragma once
// BedrockConfig: the settings of one Bedrock chat model (endpoint, authentication, retries), and
// its constructors. Plain values; nothing here validates, sends or fails.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "providers/aws/sigv4.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::bedrock {

// Requests signed with SigV4 for the service "bedrock".
struct Sigv4Auth {
  aws::AwsCredentials credentials;
};
// Requests carrying "Authorization: Bearer {token}". No module function builds this.
struct BearerTokenAuth {
  std::string token;
};
using BedrockAuth = std::variant<Sigv4Auth, BearerTokenAuth>;

struct BedrockConfig {
  std::string base_url;  // no trailing "/"
  std::string region;    // as given; only builds the default base URL
  // True while `base_url` is the regional default built from `region`: the region then decides
  // the host and is checked before a request is sent.
  bool base_url_from_region = true;
  BedrockAuth auth;
  std::optional<std::string> api_key_env;  // reported as the provider record's key source
  transport::RetryConfig retry;
};

// "https://bedrock-runtime.{region}.amazonaws.com".
std::string bedrock_default_base_url(std::string_view region);

// SigV4 credentials of the two keys and the region (no session token), the regional default base
// URL, the default retries. The texts are taken unchanged. Cannot fail.
BedrockConfig bedrock_config_new(std::string_view access_key_id, std::string_view secret_access_key,
                                 std::string_view region);

// `config` with `base_url` replaced by normalize_base_url(base_url) (one trailing "/" dropped).
BedrockConfig bedrock_config_with_base_url(BedrockConfig config, std::string_view base_url);

// A deep copy of the authentication (credentials through clone_aws_credentials).
BedrockAuth clone_bedrock_auth(const BedrockAuth& auth);

// InvalidArgument when `region` (empty, or holding anything but ASCII letters, digits and "-")
// would choose the host of the default base URL. Pure.
core::Status check_bedrock_region(std::string_view region);

}  // namespace welko::providers::bedrock
