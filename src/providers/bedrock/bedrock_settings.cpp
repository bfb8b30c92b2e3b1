#include "providers/bedrock/bedrock_settings.hpp"

#include "core/text/text_helpers.hpp"
#include "transport/http/base_url.hpp"

namespace welko::providers::bedrock {

std::string bedrock_default_base_url(std::string_view region) {
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

BedrockConfig bedrock_config_new(std::string_view access_key_id, std::string_view secret_access_key,
                                 std::string_view region) {
  BedrockConfig config;
  config.base_url = bedrock_default_base_url(region);
  config.region = std::string(region);
  config.auth =
      Sigv4Auth{aws::AwsCredentials{std::string(access_key_id), std::string(secret_access_key),
                                    std::string(region), std::nullopt}};
  return config;
}

BedrockConfig bedrock_config_with_base_url(BedrockConfig config, std::string_view base_url) {
  config.base_url = transport::normalize_base_url(base_url);
  config.base_url_from_region = false;
  return config;
}

BedrockAuth clone_bedrock_auth(const BedrockAuth& auth) {
  if (const auto* sig = std::get_if<Sigv4Auth>(&auth)) {
    return Sigv4Auth{aws::clone_aws_credentials(sig->credentials)};
  }
  return BearerTokenAuth{std::get<BearerTokenAuth>(auth).token};
}

core::Status check_bedrock_region(std::string_view region) {
  bool ok = !region.empty();
  for (const char c : region) {
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  }
  // The region is put into the host name of the default endpoint: "/", "@", "?" or "." in it
  // would send the signed request (and the access key id) to another host.
  if (!ok) {
    return core::CoreError::invalid_argument("invalid AWS region " + core::quote_escaped(region) +
                                             ": expected ASCII letters, digits and \"-\"");
  }
  return core::ok_status();
}

}  // namespace welko::providers::bedrock
