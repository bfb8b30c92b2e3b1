/*
 * Implements GoogleChatModel. Both calls build the same GeminiCall from the model state and call
 * options, differing only in the stream flag that picks the URL, then hand it to the shared Gemini
 * send routines.
 */
#include "providers/google/google_chat_model.hpp"

#include "providers/call_request.hpp"
#include "providers/google/gemini_body.hpp"
#include "providers/google/gemini_call.hpp"

namespace welko::providers::google {
namespace {

// The model path is checked first, so an invalid id returns its error before any body is built;
// the body's warnings travel with the call.
core::Result<GeminiCall> gemini_call(const GoogleModelState& state,
                                     const core::CallOptions& options, bool stream) {
  auto path = gemini_model_path(state.model_id);
  if (!path.ok()) return std::move(path).error();
  GeminiBody body = build_gemini_request_body(state.model_id, options);
  GeminiCall call;
  call.flavor = GeminiFlavor::Gemini;
  call.url = gemini_url(state.base_url, *path, stream);
  call.headers = gemini_headers(state.api_key, options.headers);
  call.body = std::move(body.body);
  call.warnings = std::move(body.warnings);
  call.retry = call_retry_config(state.retry_config, options);
  return call;
}

}  // namespace

boost::asio::awaitable<core::Result<core::DoGenerateResult>> GoogleChatModel::do_generate(
    const core::CallOptions& options) const {
  auto call = gemini_call(state_, options, false);
  if (!call.ok()) co_return std::move(call).error();
  co_return co_await send_gemini_generate(std::move(*call), options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> GoogleChatModel::do_stream(
    const core::CallOptions& options) const {
  auto call = gemini_call(state_, options, true);
  if (!call.ok()) co_return std::move(call).error();
  co_return co_await send_gemini_stream(std::move(*call), options);
}

core::ProviderRecord GoogleChatModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = std::string(kGoogleProviderId);
  record.model_id = state_.model_id;
  record.base_url = state_.base_url;
  // A set api_key_env names the variable the key came from; otherwise the key was given directly
  // and "explicit" is recorded.
  record.api_key_source = state_.api_key_env ? *state_.api_key_env : "explicit";
  return record;
}

core::Result<std::shared_ptr<core::LanguageModel>> google_chat_model_new(
    const GoogleSettings& settings, std::string_view model_id) {
  // Converts explicitly to the LanguageModel pointer so the Result holds the base type.
  return std::shared_ptr<core::LanguageModel>(
      std::make_shared<GoogleChatModel>(google_model_state_new(settings, model_id)));
}

}  // namespace welko::providers::google
