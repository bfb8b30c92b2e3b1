#pragma once
// GoogleChatModel: the Gemini API chat model ("google.generative-ai"), generateContent and
// streamGenerateContent with the key in "x-goog-api-key".
//
// Immutable once built; any number of calls may run at once from any thread. do_generate and
// do_stream borrow the model and the call options until they complete; a stream they yield owns
// its response.

#include <memory>
#include <string_view>

#include "core/language_model.hpp"
#include "providers/google/google_settings.hpp"

namespace welko::providers::google {

inline constexpr std::string_view kGoogleProviderId = "google.generative-ai";

class GoogleChatModel final : public core::LanguageModel {
 public:
  explicit GoogleChatModel(GoogleModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return kGoogleProviderId; }
  std::string_view model_id() const override { return state_.model_id; }

  // POST {base_url}/{model path}:generateContent. Errors: InvalidArgument for a model id with a
  // "." or ".." segment (nothing is sent), the request routine's errors (ApiCall with the message
  // of error.message and the code of error.status, Timeout, Aborted, ...), JsonParse /
  // InvalidResponseData for an answer that does not read, "no candidates in response".
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // POST ...:streamGenerateContent?alt=sse; answers once the head is in. Errors as do_generate up
  // to then; later failures arrive as Error parts.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // provider "google.generative-ai", the base URL, api_key_source "explicit" unless the settings
  // named the key's variable; no profile, no provider options.
  core::ProviderRecord provider_record() const override;

  const GoogleModelState& state() const { return state_; }

 private:
  GoogleModelState state_;
};

// A new chat model over copies of the settings and `model_id`. Never fails (the Result form
// matches the Vertex constructor).
core::Result<std::shared_ptr<core::LanguageModel>> google_chat_model_new(
    const GoogleSettings& settings, std::string_view model_id);

}  // namespace welko::providers::google
