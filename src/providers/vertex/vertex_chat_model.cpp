#include "providers/vertex/vertex_chat_model.hpp"

#include "providers/call_request.hpp"
#include "providers/google/gemini_body.hpp"
#include "providers/google/gemini_call.hpp"

namespace welko::providers::vertex {
namespace {

constexpr std::string_view kPublishersSuffix = "/publishers/google";
constexpr std::string_view kEndpointsPrefix = "endpoints/";

core::Result<google::GeminiCall> vertex_call(const VertexChatModel& model,
                                             const core::CallOptions& options,
                                             const transport::RetryConfig& retry, bool stream) {
  auto path = google::gemini_model_path(model.model_id());
  if (!path.ok()) return std::move(path).error();
  google::GeminiCall call;
  call.flavor = google::GeminiFlavor::Vertex;
  call.url = google::gemini_url(model.url_base(), *path, stream);
  call.headers = model.request_headers(options.headers);
  call.body = google::build_vertex_request_body(model.model_id(), options);
  call.retry = call_retry_config(retry, options);
  return call;
}

}  // namespace

std::string_view VertexChatModel::url_base() const {
  std::string_view base = base_url_;
  if (model_id_.starts_with(kEndpointsPrefix) && base.ends_with(kPublishersSuffix)) {
    base.remove_suffix(kPublishersSuffix.size());
  }
  return base;
}

transport::HeaderList VertexChatModel::request_headers(
    const std::optional<core::HeaderMap>& call_headers) const {
  transport::HeaderList list;
  list.emplace_back("Content-Type", "application/json");
  if (const auto* token = std::get_if<VertexAuth::AccessToken>(&auth_.value)) {
    list.emplace_back("Authorization", "Bearer " + token->token);
  } else {
    list.emplace_back("x-goog-api-key", std::get<VertexAuth::ApiKey>(auth_.value).key);
  }
  if (call_headers) {
    for (const auto& [name, value] : *call_headers) list.emplace_back(name, value);
  }
  return list;
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> VertexChatModel::do_generate(
    const core::CallOptions& options) const {
  auto call = vertex_call(*this, options, retry_config_, false);
  if (!call.ok()) co_return std::move(call).error();
  co_return co_await google::send_gemini_generate(std::move(*call), options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> VertexChatModel::do_stream(
    const core::CallOptions& options) const {
  auto call = vertex_call(*this, options, retry_config_, true);
  if (!call.ok()) co_return std::move(call).error();
  co_return co_await google::send_gemini_stream(std::move(*call), options);
}

core::ProviderRecord VertexChatModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = std::string(kVertexProviderId);
  record.model_id = model_id_;
  record.base_url = base_url_;
  record.api_key_source = api_key_env_ ? *api_key_env_ : "explicit";
  const bool bearer = std::holds_alternative<VertexAuth::AccessToken>(auth_.value);
  record.provider_options = boost::json::object{{"auth_kind", bearer ? "bearer_token" : "api_key"}};
  return record;
}

core::Result<std::shared_ptr<VertexChatModel>> vertex_chat_model_state_new(
    const VertexSettings& settings, std::string_view model_id) {
  if (model_id.starts_with(kEndpointsPrefix) &&
      std::holds_alternative<VertexAuth::ApiKey>(settings.auth.value)) {
    return core::CoreError::invalid_argument(
        "Google Vertex tuned models do not support Express Mode API keys. Use standard Google "
        "Cloud credentials instead.");
  }
  if (settings.base_url_from_location) {
    auto url = vertex_base_url(settings.project, settings.location);
    if (!url.ok()) return std::move(url).error();
  }
  return std::make_shared<VertexChatModel>(settings.auth, settings.base_url, settings.api_key_env,
                                           settings.retry_config, std::string(model_id));
}

core::Result<std::shared_ptr<core::LanguageModel>> vertex_chat_model_new(
    const VertexSettings& settings, std::string_view model_id) {
  auto model = vertex_chat_model_state_new(settings, model_id);
  if (!model.ok()) return std::move(model).error();
  return std::shared_ptr<core::LanguageModel>(std::move(*model));
}

}  // namespace welko::providers::vertex
