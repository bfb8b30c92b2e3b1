/*
 * Carries out AnthropicModel's calls against the Messages endpoint and reports its settings.
 * do_generate and do_stream both go through prepare, which merges the model's body overrides into
 * the call options and builds the body, tool name mapping and headers into a MessagesCall. That
 * call then goes to the matching send function, with a retry config drawn from the model's and the
 * call's settings. provider_record reads only the stored config and model id.
 */
#include "providers/anthropic/anthropic_model.hpp"

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/anthropic/messages_call.hpp"
#include "providers/anthropic/request_body.hpp"
#include "providers/anthropic/request_headers.hpp"
#include "providers/call_option_merge.hpp"
#include "providers/call_request.hpp"

namespace welko::providers::anthropic {
namespace {

// Builds everything one call sends; `streaming` selects the streaming form of the body. It fails
// with the request builder's or the header builder's error, and returns before anything is sent.
core::Result<MessagesCall> prepare(const AnthropicModel& model, const core::CallOptions& options,
                                   bool streaming) {
  const AnthropicConfig& config = model.config();
  // Copying the options (the whole prompt) only when the model has overrides to merge.
  std::optional<core::CallOptions> merged;
  if (config.body_overrides) merged = merge_model_body_overrides(options, config.body_overrides);
  const core::CallOptions& o = merged ? *merged : options;
  auto built = build_anthropic_request(model.model_id(), o, streaming);
  if (!built.ok()) return std::move(built).error();
  MessagesCall p;
  // The body is copied here because built->body is moved into the request just below; swapping
  // these steps would leave p.body empty.
  p.body = built->body;
  p.warnings = std::move(built->warnings);
  p.mapping = build_tool_name_mapping(o.tools);
  // The abort signal and recording come from the caller's options, while the per-call headers come
  // from the merged ones.
  auto request =
      anthropic_headers(config.base_url + "/v1/messages", std::move(built->body),
                        anthropic_header_inputs(config, o.headers, std::move(built->betas)),
                        options.abort_signal, options.recording);
  if (!request.ok()) return std::move(request).error();
  p.request = std::move(*request);
  return p;
}

}  // namespace

boost::asio::awaitable<core::Result<core::DoGenerateResult>> AnthropicModel::do_generate(
    const core::CallOptions& options) const {
  auto p = prepare(*this, options, false);
  if (!p.ok()) co_return std::move(p).error();
  co_return co_await send_anthropic_generate(
      std::move(*p), call_retry_config(config_.retry_config, options), options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> AnthropicModel::do_stream(
    const core::CallOptions& options) const {
  auto p = prepare(*this, options, true);
  if (!p.ok()) co_return std::move(p).error();
  co_return co_await send_anthropic_stream(
      std::move(*p), call_retry_config(config_.retry_config, options), options);
}

core::ProviderRecord AnthropicModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = config_.provider_name;
  record.model_id = model_id_;
  record.base_url = config_.base_url;
  record.api_key_source = config_.api_key_source.value_or("explicit");
  boost::json::object options;
  // Absent headers and absent overrides both appear as JSON null, so the record always carries all
  // four keys.
  if (config_.headers) {
    boost::json::object headers;
    for (const auto& [k, v] : *config_.headers) headers.emplace(k, v);
    options.emplace("headers", std::move(headers));
  } else {
    options.emplace("headers", nullptr);
  }
  options.emplace("api_version", config_.api_version);
  options.emplace("max_retries", config_.retry_config.max_retries);
  options.emplace("body_overrides",
                  config_.body_overrides ? *config_.body_overrides : core::JsonValue(nullptr));
  record.provider_options = std::move(options);
  return record;
}

std::shared_ptr<core::LanguageModel> anthropic_model_new(const AnthropicConfig& config,
                                                         std::string_view model_id) {
  // Both arguments are copied into the new model, so later changes to the caller's config have no
  // effect on it.
  return std::make_shared<AnthropicModel>(config, std::string(model_id));
}

}  // namespace welko::providers::anthropic
