/*
 * Builds one Anthropic-on-AWS call and hands it to the shared Anthropic senders. `prepare` runs in
 * a fixed order: it builds the Messages body with the shared builder, then checks the host (the
 * region, or a caller's base URL), then builds the header list, which under SigV4 is signed over
 * that final URL and body. The finished MessagesCall goes to `send_anthropic_generate` or
 * `send_anthropic_stream` with the retry config for the call. `provider_record` reports the auth
 * kind without the key, and the factory stores its own copy of the config.
 */
#include "providers/anthropic_aws/anthropic_aws_model.hpp"

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/text/text_helpers.hpp"
#include "providers/anthropic/messages_call.hpp"
#include "providers/anthropic/request_body.hpp"
#include "providers/anthropic_aws/aws_request_headers.hpp"
#include "providers/aws/signable_base_url.hpp"
#include "providers/call_request.hpp"

namespace welko::providers::anthropic_aws {
namespace {

namespace an = anthropic;

// Shared by both entry points; `streaming` only reaches the body builder, so generate and stream
// calls differ only in their body.
core::Result<an::MessagesCall> prepare(const AnthropicAwsModel& model,
                                       const core::CallOptions& options, bool streaming) {
  const AnthropicAwsConfig& config = model.config();
  auto built = an::build_anthropic_request(model.model_id(), options, streaming);
  if (!built.ok()) return std::move(built).error();
  std::string url = config.base_url + "/messages";
  // `region_in_host` is set by `anthropic_aws_config_new` and cleared by
  // `anthropic_aws_config_with_base_url`. So the default host gets its region checked, for example
  // "us-east-1" passes and "us.east" is refused, while a caller's URL goes to
  // `check_signable_base_url` instead.
  if (config.region_in_host) {
    if (!is_host_safe_region(*config.region_in_host)) {
      return core::CoreError::invalid_argument(
          "region " + core::quote_escaped(*config.region_in_host) +
          " cannot be used in the endpoint host name; expected ASCII letters, digits and '-'");
    }
  } else if (auto st = aws::check_signable_base_url(config.base_url, {&url, 1}); !st.ok()) {
    // Under an API key too, as Bedrock's bearer token: one base URL, one outcome for every auth.
    return std::move(st).error();
  }
  an::MessagesCall p;
  p.warnings = std::move(built->warnings);
  p.mapping = an::build_tool_name_mapping(options.tools);
  // Lets an AWS-form error answer, {"message": ...} with the x-amzn headers, be read like a
  // Bedrock error.
  p.error_paths = transport::kAwsErrorPaths;
  // `built->body` is read here and only moved out afterwards; moving it first would sign and send
  // a moved-from value.
  auto request = anthropic_aws_headers(std::move(url), built->body,
                                       anthropic_aws_header_inputs(config, options.headers),
                                       options.abort_signal, options.recording);
  if (!request.ok()) return std::move(request).error();
  p.request = std::move(*request);
  p.body = std::move(built->body);
  return p;
}

}  // namespace

boost::asio::awaitable<core::Result<core::DoGenerateResult>> AnthropicAwsModel::do_generate(
    const core::CallOptions& options) const {
  auto p = prepare(*this, options, false);
  if (!p.ok()) co_return std::move(p).error();
  co_return co_await an::send_anthropic_generate(
      std::move(*p), call_retry_config(config_.retry_config, options), options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> AnthropicAwsModel::do_stream(
    const core::CallOptions& options) const {
  auto p = prepare(*this, options, true);
  if (!p.ok()) co_return std::move(p).error();
  co_return co_await an::send_anthropic_stream(
      std::move(*p), call_retry_config(config_.retry_config, options), options);
}

core::ProviderRecord AnthropicAwsModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = std::string(kAnthropicAwsProvider);
  record.model_id = model_id_;
  record.base_url = config_.base_url;
  // An absent source is reported as "explicit".
  record.api_key_source = config_.api_key_source.value_or("explicit");
  boost::json::object options;
  // Only which auth alternative is held is written, never the key or the credentials.
  options.emplace("auth_kind", std::holds_alternative<AnthropicAwsAuth::ApiKey>(config_.auth.value)
                                   ? "api_key"
                                   : "sigv4");
  options.emplace("api_version", config_.api_version);
  options.emplace("workspace_id", config_.workspace_id ? core::JsonValue(*config_.workspace_id)
                                                       : core::JsonValue(nullptr));
  record.provider_options = std::move(options);
  return record;
}

std::shared_ptr<core::LanguageModel> anthropic_aws_model_new(const AnthropicAwsConfig& config,
                                                             std::string_view model_id) {
  AnthropicAwsConfig copy = config;
  // Only the SigV4 alternative holds credentials; the copy's credentials are replaced by
  // `clone_aws_credentials`' result before the model takes them.
  if (auto* s = std::get_if<AnthropicAwsAuth::Sigv4>(&copy.auth.value)) {
    s->credentials = aws::clone_aws_credentials(s->credentials);
  }
  return std::make_shared<AnthropicAwsModel>(std::move(copy), std::string(model_id));
}

}  // namespace welko::providers::anthropic_aws
