#pragma once
// AzureChatModel: chat completions on an Azure OpenAI deployment. Same protocol, body builder,
// response mapping and stream decoding as the OpenAI-compatible model; its own URL (deployment or
// version-1 path with "api-version"), authentication ("api-key" or a bearer token), a default
// User-Agent and the provider id "azure". Results carry their metadata under "openai".
//
// Immutable once built; any number of calls at once from any thread. Calls borrow the model and
// the options until they complete.

#include <memory>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "core/result.hpp"
#include "providers/azure/azure_settings.hpp"

namespace welko::providers::azure {

class AzureChatModel final : public core::LanguageModel {
 public:
  AzureChatModel(std::string deployment, AzureSettings settings)
      : deployment_(std::move(deployment)), settings_(std::move(settings)) {}

  std::string_view provider_id() const override { return "azure"; }
  std::string_view model_id() const override { return deployment_; }

  // Errors: InvalidArgument when no authentication is configured or the resource name is not a
  // host label (nothing sent); a token provider's error unchanged; otherwise as the
  // OpenAI-compatible model.
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  core::ProviderRecord provider_record() const override;

  const AzureSettings& settings() const { return settings_; }

 private:
  std::string deployment_;
  AzureSettings settings_;
};

// A new model over a clone of `settings` (which the caller has validated). Never fails.
std::shared_ptr<core::LanguageModel> azure_chat_model_new(const AzureSettings& settings,
                                                          std::string_view deployment);

// The chat-completions URL: the base (base_url with one more trailing "/" removed, else
// "https://{resource}.openai.azure.com/openai"), then "/deployments/{deployment}/chat/completions"
// or "/v1/chat/completions", then "?api-version={api_version}" when deployment URLs are on or the
// base is on an Azure OpenAI host. The deployment is percent-encoded as one path segment.
// InvalidArgument when the URL would come from a resource name that is not a DNS label.
[[nodiscard]] core::Result<std::string> azure_chat_url(const AzureSettings& settings,
                                                       std::string_view deployment);

// Request headers before the content type: "api-key" (or "Authorization: Bearer {token}"), the
// settings' headers, the call's headers, then the default "User-Agent". Asks a token provider once.
boost::asio::awaitable<core::Result<std::map<std::string, std::string>>> azure_auth_headers(
    const AzureSettings& settings,
    const std::optional<std::map<std::string, std::string>>& call_headers);

// Percent-encodes `text` as one URL path segment: everything but unreserved characters is
// escaped, and "." or ".." is written "%2E" / "%2E%2E".
std::string encode_path_segment(std::string_view text);

}  // namespace welko::providers::azure
