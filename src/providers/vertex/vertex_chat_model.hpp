#pragma once
// VertexChatModel: the Vertex AI chat model ("google.vertex"), the Gemini protocol under a
// project and location, with a bearer access token or an Express Mode API key.
//
// Immutable once built; any number of calls may run at once from any thread. Project and location
// are not kept: they matter only through the base URL they produced.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "core/records/record_types.hpp"
#include "providers/vertex/vertex_settings.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::vertex {

inline constexpr std::string_view kVertexProviderId = "google.vertex";

class VertexChatModel final : public core::LanguageModel {
 public:
  VertexChatModel(VertexAuth auth, std::string base_url, std::optional<std::string> api_key_env,
                  transport::RetryConfig retry_config, std::string model_id)
      : auth_(std::move(auth)),
        base_url_(std::move(base_url)),
        api_key_env_(std::move(api_key_env)),
        retry_config_(retry_config),
        model_id_(std::move(model_id)) {}

  std::string_view provider_id() const override { return kVertexProviderId; }
  std::string_view model_id() const override { return model_id_; }

  // POST {base}/{model path}:generateContent, where an "endpoints/…" id is addressed under the
  // location (the base loses its "/publishers/google"). Same errors as the Gemini API model; the
  // body builder's warnings are not reported, and the answer's "date" header is the timestamp.
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // provider "google.vertex", provider_options {"auth_kind": "bearer_token" | "api_key"}.
  core::ProviderRecord provider_record() const override;

  // Request headers: "Content-Type", the credential, then the call's headers appended (nothing
  // replaced).
  transport::HeaderList request_headers(const std::optional<core::HeaderMap>& call_headers) const;
  // The base the model path goes under.
  std::string_view url_base() const;

 private:
  VertexAuth auth_;
  std::string base_url_;
  std::optional<std::string> api_key_env_;
  transport::RetryConfig retry_config_;
  std::string model_id_;
};

// The model, or InvalidArgument: an Express Mode key with a tuned-endpoint id ("endpoints/…"),
// or settings whose base URL was to come from a location that names no host.
[[nodiscard]] core::Result<std::shared_ptr<VertexChatModel>> vertex_chat_model_state_new(
    const VertexSettings& settings, std::string_view model_id);
[[nodiscard]] core::Result<std::shared_ptr<core::LanguageModel>> vertex_chat_model_new(
    const VertexSettings& settings, std::string_view model_id);

}  // namespace welko::providers::vertex
