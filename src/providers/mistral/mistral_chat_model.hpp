#pragma once
// MistralSettings and MistralChatModel: the LanguageModel of the Mistral chat-completions service,
// with reasoning read from "thinking" content.
//
// A model is immutable once built; any number of calls may run at once from any thread.
// do_generate and do_stream borrow the model and the call options until they complete; a stream
// they yield owns its response and refers to neither. The call's max_retries option replaces the
// settings' retry count for that call; body overrides do not apply to this service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers::mistral {

// The public Mistral API endpoint, without a trailing "/".
inline constexpr std::string_view kMistralDefaultBaseUrl = "https://api.mistral.ai/v1";

struct MistralSettings {
  std::string api_key;
  std::string base_url = std::string(kMistralDefaultBaseUrl);
  std::optional<std::string> api_key_env;  // reported as the key source when present
  transport::RetryConfig retry_config;     // 2 s / 2 retries / ×2
};

// The key unchanged (the empty key too), every other field at its default. Never fails.
MistralSettings mistral_settings_new(std::string api_key);
// `settings` with base_url := normalize_base_url(base_url) (one trailing "/" dropped, a lone "/"
// becomes ""); the text is not checked otherwise. Never fails.
MistralSettings mistral_settings_with_base_url(MistralSettings settings, std::string_view base_url);

class MistralChatModel final : public core::LanguageModel {
 public:
  MistralChatModel(std::string model_id, const MistralSettings& settings)
      : model_id_(std::move(model_id)),
        api_key_(settings.api_key),
        base_url_(settings.base_url),
        api_key_env_(settings.api_key_env),
        retry_config_(settings.retry_config) {}

  std::string_view provider_id() const override { return "mistral"; }
  std::string_view model_id() const override { return model_id_; }

  // POST {base_url}/chat/completions. Errors: the request routine's (ApiCall with the top-level
  // "message" / "type" of an error body, Timeout, Aborted), JsonParse / InvalidResponseData of the
  // answer, "no choices in response".
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // The streamed call; answers once the first event is in. Errors as do_generate, plus the error
  // object of a first event that carries an "error" member. Later failures are Error parts.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // provider "mistral", the model id and base URL, api_key_source the key variable's name or
  // "explicit"; no profile or provider options.
  core::ProviderRecord provider_record() const override;

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }
  const transport::RetryConfig& retry_config() const { return retry_config_; }

 private:
  std::string model_id_;
  std::string api_key_;
  std::string base_url_;
  std::optional<std::string> api_key_env_;
  transport::RetryConfig retry_config_;
};

// The bodies of do_generate and do_stream. Borrow the model and the options until they complete.
boost::asio::awaitable<core::Result<core::DoGenerateResult>> mistral_chat_generate(
    const MistralChatModel& model, const core::CallOptions& options);
boost::asio::awaitable<core::Result<core::DoStreamResult>> mistral_chat_stream(
    const MistralChatModel& model, const core::CallOptions& options);

// A new model over copies of the settings' fields; any model id is accepted. Never fails.
std::shared_ptr<core::LanguageModel> mistral_chat_model_new(const MistralSettings& settings,
                                                            std::string_view model_id);

}  // namespace welko::providers::mistral
