/*
 * Implements the Cohere chat model. Both calls forward the stored model state to the shared chat
 * routines, and the provider record reports the model, its endpoint and how the key was supplied.
 */
#include "providers/cohere/chat_model.hpp"

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/cohere/chat_call.hpp"

namespace welko::providers::cohere {

boost::asio::awaitable<core::Result<core::DoGenerateResult>> CohereChatModel::do_generate(
    const core::CallOptions& options) const {
  co_return co_await cohere_chat_generate(state_, options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> CohereChatModel::do_stream(
    const core::CallOptions& options) const {
  co_return co_await cohere_chat_stream(state_, options);
}

core::ProviderRecord CohereChatModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = "cohere";
  record.model_id = state_.model_id;
  record.base_url = state_.base_url;
  // The record names the key's source but never the key itself: the variable's name when the state
  // has one, else "explicit".
  record.api_key_source = state_.api_key_env ? *state_.api_key_env : std::string("explicit");
  return record;
}

std::shared_ptr<core::LanguageModel> cohere_chat_model_new(const CohereSettings& settings,
                                                           std::string_view model_id) {
  return std::make_shared<CohereChatModel>(cohere_model_state_new(settings, model_id));
}

}  // namespace welko::providers::cohere
