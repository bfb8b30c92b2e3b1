#pragma once
// AzureSettings: how an Azure OpenAI chat model reaches its deployment and authenticates.
// Built once by the module's factory through the builders below, validated, then copied into the
// model; never changed afterwards. Copies share a token provider and copy everything else.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::azure {

inline constexpr std::string_view kAzureDefaultApiVersion = "2024-10-21";
// Every Azure OpenAI resource host is "{resource}" followed by this suffix.
inline constexpr std::string_view kAzureOpenAIHostSuffix = ".openai.azure.com";

// Supplies bearer tokens. Asked once per call; it may be asked by several calls at once and must
// tolerate that. Errors are handed to the call unchanged.
class AzureTokenProvider {
 public:
  virtual ~AzureTokenProvider() = default;
  virtual boost::asio::awaitable<core::Result<std::string>> get_token() const = 0;
};

struct AzureApiKey {
  std::string key;  // sent as the "api-key" header; the empty text is sent too
};
using AzureAuth = std::variant<AzureApiKey, std::shared_ptr<const AzureTokenProvider>>;

struct AzureSettings {
  std::string api_version = std::string(kAzureDefaultApiVersion);
  std::optional<std::string> resource_name;
  std::optional<std::string> base_url;        // wins over resource_name
  std::optional<std::string> api_key_source;  // the provider record writes "explicit" when absent
  std::optional<AzureAuth> auth;
  transport::RetryConfig retry;  // 2 s / 2 retries / x2
  std::map<std::string, std::string> headers;
  bool use_deployment_based_urls = true;
};

// Every field at its default.
AzureSettings azure_settings_new();
// auth := ApiKey(key); any earlier key or token provider is released. The empty key is accepted.
AzureSettings azure_settings_with_api_key(AzureSettings settings, std::string_view key);
// base_url := normalize_base_url(text) (one trailing "/" removed).
AzureSettings azure_settings_with_base_url(AzureSettings settings, std::string_view base_url);
AzureSettings azure_settings_with_api_version(AzureSettings settings, std::string_view api_version);
AzureSettings azure_settings_with_resource_name(AzureSettings settings,
                                                std::string_view resource_name);
// The settings unchanged when a resource name or a base URL is present (an empty one counts);
// else InvalidArgument "Azure OpenAI requires either `resource_name` or `base_url` to be set.".
[[nodiscard]] core::Result<AzureSettings> azure_settings_validate(AzureSettings settings);
// A deep copy; a token provider is shared.
inline AzureSettings azure_settings_clone(const AzureSettings& settings) { return settings; }

}  // namespace welko::providers::azure
