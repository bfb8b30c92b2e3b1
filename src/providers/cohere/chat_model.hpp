#pragma once
// CohereChatModel: the LanguageModel over Cohere's v2 chat API (POST {base_url}/chat).
//
// Immutable once built; any number of calls may run at once from any thread. do_generate and
// do_stream borrow the model and the call options until they complete; a stream they yield owns
// its response and refers to neither.

#include <memory>
#include <string_view>

#include "core/language_model.hpp"
#include "providers/cohere/cohere_settings.hpp"

namespace welko::providers::cohere {

class CohereChatModel final : public core::LanguageModel {
 public:
  explicit CohereChatModel(CohereModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return "cohere"; }
  std::string_view model_id() const override { return state_.model_id; }

  // Errors: the request routine's (ApiCall with the error body's "message", Timeout, Aborted,
  // InvalidArgument for a call header the transport refuses, ...), JsonParse /
  // InvalidResponseData for an answer that does not read.
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // Answers once the streaming response has a 2xx head; no event is read before. Errors as
  // do_generate up to the head; later failures arrive as Error parts.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // provider "cohere", the model id and base URL, api_key_source the key variable's name when the
  // settings had one, else "explicit"; no profile, no provider options.
  core::ProviderRecord provider_record() const override;

  const CohereModelState& state() const { return state_; }

 private:
  CohereModelState state_;
};

// A new chat model over copies of the settings' fields. Never fails.
std::shared_ptr<core::LanguageModel> cohere_chat_model_new(const CohereSettings& settings,
                                                           std::string_view model_id);

}  // namespace welko::providers::cohere
