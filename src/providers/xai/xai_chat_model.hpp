#pragma once
// XaiChatModel: the LanguageModel of the xAI chat service (OpenAI-style chat completions with
// reasoning text, live search and citations).
//
// Immutable once built; any number of calls may run at once from any thread. do_generate and
// do_stream borrow the model and the call options until they complete; a stream they yield owns
// its response and refers to neither. Retries always follow the settings' RetryConfig: the call's
// max_retries option does not apply to this service, nor do body overrides.

#include <memory>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers::xai {

// The public xAI API endpoint, the default base URL of xAI models.
inline constexpr std::string_view kXaiDefaultBaseUrl = "https://api.x.ai/v1";
inline constexpr std::string_view kXaiProviderId = "xai.chat";

class XaiChatModel final : public core::LanguageModel {
 public:
  XaiChatModel(std::string model_id, OpenAISettings settings)
      : model_id_(std::move(model_id)), settings_(std::move(settings)) {}

  std::string_view provider_id() const override { return kXaiProviderId; }
  std::string_view model_id() const override { return model_id_; }

  // POST {base_url}/chat/completions. Errors: those of build_xai_chat_body (nothing sent), the
  // request routine's (ApiCall with error.message / error.type of an error body, Timeout,
  // Aborted), JsonParse / InvalidResponseData of the reply, ApiCall for a 2xx reply whose "error"
  // is a string, "no choices in response".
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // The streamed call; answers once the first event is in. Errors as do_generate, plus: a first
  // event whose "error" is a string (ApiCall), a JSON reply where a stream was asked (ApiCall when
  // it carries an "error" string, else InvalidResponseData), and a failure while reading that
  // reply (the transport's error, Aborted and Timeout kept). Later failures are Error parts.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // build_openai_provider_record("xai.chat", model id, settings).
  core::ProviderRecord provider_record() const override;

  const OpenAISettings& settings() const { return settings_; }

 private:
  std::string model_id_;
  OpenAISettings settings_;
};

// The bodies of do_generate and do_stream. Borrow the model and the options until they complete.
boost::asio::awaitable<core::Result<core::DoGenerateResult>> xai_chat_generate(
    const XaiChatModel& model, const core::CallOptions& options);
boost::asio::awaitable<core::Result<core::DoStreamResult>> xai_chat_stream(
    const XaiChatModel& model, const core::CallOptions& options);

// A new model over a copy of `settings`; any model id is accepted. Never fails.
std::shared_ptr<core::LanguageModel> xai_chat_model_new(const OpenAISettings& settings,
                                                        std::string_view model_id);

// What the `xai` factory builds on: openai_settings_new(api_key) with the xAI endpoint as base
// URL, then `base_url` over it when given (one trailing "/" dropped).
OpenAISettings xai_settings(std::string api_key, std::optional<std::string_view> base_url);

}  // namespace welko::providers::xai
