#include "providers/openai/chat_model.hpp"

#include "core/json/json_merge_patch.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/runtime/failed_awaitable.hpp"
#include "providers/openai/chat_body.hpp"
#include "providers/openai/chat_call.hpp"
#include "providers/openai/chat_headers.hpp"
#include "providers/openai_compatible/openai_provider_record.hpp"

namespace welko::providers::openai {
namespace {

// The model-level overrides merged with the call's (the call wins). Same result as merging them
// into a copy of the call options, without copying the prompt on every call.
std::optional<core::JsonValue> merged_overrides(const std::optional<core::JsonValue>& model,
                                                const core::CallOptions& options) {
  if (!model) return std::nullopt;
  core::JsonValue merged = *model;
  if (options.body_overrides) core::json::json_merge_patch(merged, *options.body_overrides);
  return merged;
}

core::Result<ChatBody> model_body(const OpenAIChatModel& model, const core::CallOptions& options,
                                  bool stream) {
  const OpenAISettings& s = model.settings();
  std::optional<core::JsonValue> merged = merged_overrides(s.body_overrides, options);
  const core::JsonValue* overrides =
      merged ? &*merged : (options.body_overrides ? &*options.body_overrides : nullptr);
  return build_openai_chat_body(model.model_id(), options, overrides, stream, s.provider,
                                s.profile);
}

}  // namespace

// A plain function handing back the request coroutine: a forwarding coroutine layer would cost a
// frame (an allocation of over 1 KB) per call. The headers and body are built when this is called
// rather than when the result is awaited; both read only the settings and `options`, which the
// caller keeps alive until the await ends either way.
boost::asio::awaitable<core::Result<core::DoGenerateResult>> OpenAIChatModel::do_generate(
    const core::CallOptions& options) const {
  transport::HeaderList headers = openai_json_request_headers(settings_, options.headers);
  auto body = model_body(*this, options, false);
  if (!body.ok()) return core::failed_awaitable<core::DoGenerateResult>(std::move(body).error());
  return send_openai_chat_generate(settings_.base_url + "/chat/completions", std::move(headers),
                                   std::move(*body), call_retry(settings_.retry, options), options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> OpenAIChatModel::do_stream(
    const core::CallOptions& options) const {
  transport::HeaderList headers = openai_json_request_headers(settings_, options.headers);
  auto body = model_body(*this, options, true);
  if (!body.ok()) co_return std::move(body).error();
  co_return co_await send_openai_chat_stream(
      settings_.base_url + "/chat/completions", std::move(headers), std::move(*body),
      call_retry(settings_.retry, options), options, settings_.profile.stream_usage_key);
}

core::ProviderRecord OpenAIChatModel::provider_record() const {
  return build_openai_provider_record(settings_.provider, model_id_, settings_);
}

std::shared_ptr<core::LanguageModel> openai_chat_model_new(const OpenAISettings& settings,
                                                           std::string_view model_id) {
  return std::make_shared<OpenAIChatModel>(std::string(model_id), openai_settings_clone(settings));
}

}  // namespace welko::providers::openai
