#pragma once
// OpenAICompatibleProvider: the ModelProvider behind a ProviderHandle for OpenAI-compatible
// services (built-in registry rows and external registrations), and model discovery through the
// service's "{base_url}/models" endpoint.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "core/model_provider.hpp"
#include "core/result.hpp"
#include "providers/openai_compatible/openai_settings.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::openai {

class OpenAICompatibleProvider final : public core::ModelProvider {
 public:
  explicit OpenAICompatibleProvider(OpenAISettings settings) : settings_(std::move(settings)) {}

  // "openai" for every service; the models it builds answer the service's own name.
  std::string_view provider_id() const override { return "openai"; }
  // openai_chat_model_new over a copy of the settings; never fails, sends nothing.
  core::Result<std::shared_ptr<core::LanguageModel>> language_model(
      std::string_view model_id) const override;
  // list_openai_models over a copy of the settings (the provider may go away meanwhile).
  boost::asio::awaitable<core::Result<std::vector<core::RuntimeModel>>> do_list_models()
      const override;

  const OpenAISettings& settings() const { return settings_; }

 private:
  OpenAISettings settings_;
};

// GET {base_url without any trailing "/"}/models with the settings' auth headers and retries; no
// time-out of its own and no abort signal. Errors: the request routine's (ApiCall with the body's
// error.message / error.type, ...); JsonParse for a body that is not JSON; InvalidResponseData
// for JSON of the wrong shape (no partial list). Runs on the awaiting coroutine's executor.
boost::asio::awaitable<core::Result<std::vector<core::RuntimeModel>>> list_openai_models(
    OpenAISettings settings);

// Steps of the listing after the headers are built: request, answer, entries in `data` order.
boost::asio::awaitable<core::Result<std::vector<core::RuntimeModel>>> fetch_models_list(
    std::string base_url, std::map<std::string, std::string> headers, transport::RetryConfig retry);

// Reads a listing body ({"data":[{"id","owned_by"?,"created"?},...]}); pure.
core::Result<std::vector<core::RuntimeModel>> read_models_list(std::string_view body);

}  // namespace welko::providers::openai
