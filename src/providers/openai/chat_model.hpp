#pragma once
// OpenAIChatModel: the LanguageModel that speaks chat completions for OpenAI, every built-in
// registry service and every registered service. What differs between services lives in its
// OpenAISettings (base URL, key, provider name, headers, body overrides, retries, profile).
//
// Immutable once built; any number of calls may run at once from any thread. do_generate and
// do_stream borrow the model and the call options until they complete; a stream they yield owns
// its response and refers to neither.

#include <memory>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers::openai {

class OpenAIChatModel final : public core::LanguageModel {
 public:
  OpenAIChatModel(std::string model_id, OpenAISettings settings)
      : model_id_(std::move(model_id)), settings_(std::move(settings)) {}

  // The settings' provider name ("openai", or the registry name such as "groq").
  std::string_view provider_id() const override { return settings_.provider; }
  std::string_view model_id() const override { return model_id_; }

  // POST {base_url}/chat/completions. Errors: InvalidArgument (a prompt part the chat format
  // cannot carry; nothing is sent), the request routine's errors (ApiCall, Timeout, Aborted, ...),
  // JsonParse / InvalidResponseData for an answer that does not read, "no choices in response".
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // The streamed call; answers once the first event is in. Errors as do_generate, plus the error
  // object of a first event that carries one. Later failures arrive as Error parts.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  core::ProviderRecord provider_record() const override;

  const OpenAISettings& settings() const { return settings_; }

 private:
  std::string model_id_;
  OpenAISettings settings_;
};

// A new chat model over a copy of `settings`; any model id is accepted (the empty one too).
std::shared_ptr<core::LanguageModel> openai_chat_model_new(const OpenAISettings& settings,
                                                           std::string_view model_id);

}  // namespace welko::providers::openai
