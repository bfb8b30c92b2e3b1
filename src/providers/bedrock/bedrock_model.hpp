#pragma once
// BedrockModel: the LanguageModel of the Bedrock runtime Converse API ("amazon-bedrock").
//
// Immutable once built; any number of calls may run at once from any thread. do_generate and
// do_stream borrow the model and the call options until they complete; a stream they yield owns
// the whole response body and refers to neither.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "providers/bedrock/bedrock_settings.hpp"

namespace welko::providers::bedrock {

class BedrockModel final : public core::LanguageModel {
 public:
  explicit BedrockModel(const BedrockConfig& config, std::string model_id);

  std::string_view provider_id() const override { return "amazon-bedrock"; }
  std::string_view model_id() const override { return model_id_; }

  // POST {base_url}/model/{id}/converse, signed (or with the bearer token). Errors: InvalidArgument
  // for a region that would pick the default host but is no region, or for a base URL that
  // check_bedrock_base_url refuses (nothing is sent either way); the request routine's errors
  // unchanged (ApiCall read by transport::kAwsErrorPaths: the message of the body's error.message,
  // else "message" or "Message"; the code of error.type, else "x-amzn-errortype", else the body's
  // "code" or "__type", cut to the name; the request id of "x-request-id", "request-id", else
  // "x-amzn-requestid"; Timeout, Aborted, ...); JsonParse / InvalidResponseData of an answer that
  // does not read.
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // POST .../converse-stream; reads the whole event-stream body before answering. Errors as
  // do_generate, plus a body stream failure and a body past transport::kWholeBodyLimit (ApiCall,
  // not retryable, the connection closed); no part is delivered then. Failures inside the body
  // (exception frames, damaged framing) arrive as Error parts.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // provider "amazon-bedrock", the base URL, api_key_source the settings' variable or "explicit",
  // provider_options {"auth_kind":"sigv4"|"bearer_token","max_retries":n}.
  core::ProviderRecord provider_record() const override;

 private:
  std::string model_id_;
  std::string base_url_;
  BedrockAuth auth_;
  std::optional<std::string> api_key_env_;
  transport::RetryConfig retry_;
  std::optional<core::CoreError> config_error_;  // a region or base URL no request may go to
};

// The model over copies of `config` and `model_id`. Cannot fail; validates nothing up front.
std::shared_ptr<core::LanguageModel> bedrock_model_new(const BedrockConfig& config,
                                                       std::string_view model_id);

}  // namespace welko::providers::bedrock
