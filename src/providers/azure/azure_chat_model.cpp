#include "providers/azure/azure_chat_model.hpp"

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/text/percent_encode.hpp"
#include "providers/openai/chat_body.hpp"
#include "providers/openai/chat_call.hpp"
#include "providers/openai/chat_headers.hpp"
#include "transport/http/base_url.hpp"

namespace welko::providers::azure {
namespace {

bool is_host_label(std::string_view s) {
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Azure accepts every option the chat body can carry; usage comes in the chunk's own "usage".
const ProviderProfile& azure_profile() {
  static const ProviderProfile kProfile{true, true, true, std::nullopt, std::nullopt};
  return kProfile;
}

struct PreparedCall {
  std::string url;
  transport::HeaderList headers;
  openai::ChatBody body;
  transport::RetryConfig retry;
};

boost::asio::awaitable<core::Result<PreparedCall>> prepare(const AzureChatModel& model,
                                                           const core::CallOptions& options,
                                                           bool stream) {
  const AzureSettings& s = model.settings();
  auto headers = co_await azure_auth_headers(s, options.headers);
  if (!headers.ok()) co_return std::move(headers).error();
  auto url = azure_chat_url(s, model.model_id());
  if (!url.ok()) co_return std::move(url).error();
  // No model-level overrides here: only the call's own reach the body.
  auto body =
      openai::build_openai_chat_body(model.model_id(), options, stream, "azure", azure_profile());
  if (!body.ok()) co_return std::move(body).error();
  co_return PreparedCall{std::move(*url), openai::json_content_type_header(std::move(*headers)),
                         std::move(*body), openai::call_retry(s.retry, options)};
}

}  // namespace

std::string encode_path_segment(std::string_view text) { return core::encode_path_segment(text); }

core::Result<std::string> azure_chat_url(const AzureSettings& settings,
                                         std::string_view deployment) {
  std::string base;
  if (settings.base_url) {
    base = transport::normalize_base_url(*settings.base_url);
  } else {
    const std::string& resource = settings.resource_name ? *settings.resource_name : std::string();
    // The resource name becomes part of the host: text such as "evil.example#" would send the key
    // elsewhere.
    if (!is_host_label(resource)) {
      return core::CoreError::invalid_argument("Azure OpenAI resource name must be a host label: " +
                                               resource);
    }
    base = "https://" + resource + std::string(kAzureOpenAIHostSuffix) + "/openai";
  }
  std::string url = base;
  if (settings.use_deployment_based_urls) {
    url += "/deployments/";
    url += encode_path_segment(deployment);
    url += "/chat/completions";
  } else {
    url += "/v1/chat/completions";
  }
  if (settings.use_deployment_based_urls ||
      base.find(kAzureOpenAIHostSuffix) != std::string::npos) {
    url += "?api-version=";
    url += settings.api_version;
  }
  return url;
}

boost::asio::awaitable<core::Result<std::map<std::string, std::string>>> azure_auth_headers(
    const AzureSettings& settings,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  std::map<std::string, std::string> headers;
  if (!settings.auth) {
    co_return core::CoreError::invalid_argument(
        "Azure OpenAI has no authentication configured. Provide an `api_key` or a "
        "`token_provider`.");
  }
  if (const auto* key = std::get_if<AzureApiKey>(&*settings.auth)) {
    headers.insert_or_assign("api-key", key->key);
  } else {
    const auto& provider = std::get<std::shared_ptr<const AzureTokenProvider>>(*settings.auth);
    auto token = co_await provider->get_token();
    if (!token.ok()) co_return std::move(token).error();
    headers.insert_or_assign("Authorization", "Bearer " + *token);
  }
  for (const auto& [name, value] : settings.headers) headers.insert_or_assign(name, value);
  if (call_headers) {
    for (const auto& [name, value] : *call_headers) headers.insert_or_assign(name, value);
  }
  transport::default_user_agent(headers, "azure");
  co_return headers;
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> AzureChatModel::do_generate(
    const core::CallOptions& options) const {
  auto call = co_await prepare(*this, options, false);
  if (!call.ok()) co_return std::move(call).error();
  co_return co_await openai::send_openai_chat_generate(
      std::move(call->url), std::move(call->headers), std::move(call->body), call->retry, options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> AzureChatModel::do_stream(
    const core::CallOptions& options) const {
  auto call = co_await prepare(*this, options, true);
  if (!call.ok()) co_return std::move(call).error();
  co_return co_await openai::send_openai_chat_stream(std::move(call->url), std::move(call->headers),
                                                     std::move(call->body), call->retry, options,
                                                     std::nullopt);
}

core::ProviderRecord AzureChatModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = "azure";
  record.model_id = deployment_;
  record.base_url = settings_.base_url;
  record.api_key_source =
      settings_.api_key_source ? *settings_.api_key_source : std::string("explicit");
  boost::json::object options;
  options.emplace("resource_name", settings_.resource_name
                                       ? boost::json::value(*settings_.resource_name)
                                       : boost::json::value(nullptr));
  options.emplace("api_version", settings_.api_version);
  options.emplace("use_deployment_based_urls", settings_.use_deployment_based_urls);
  record.provider_options = std::move(options);
  return record;
}

std::shared_ptr<core::LanguageModel> azure_chat_model_new(const AzureSettings& settings,
                                                          std::string_view deployment) {
  return std::make_shared<AzureChatModel>(std::string(deployment), azure_settings_clone(settings));
}

}  // namespace welko::providers::azure
