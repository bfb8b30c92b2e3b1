#pragma once
// AnthropicAwsModel: the LanguageModel of the Anthropic Messages API hosted on AWS. Same request
// body, answers and stream as the direct model; its own URL ("{base_url}/messages"), headers and
// optional SigV4 signing; never "anthropic-beta". Immutable; any number of calls at once.

#include <memory>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "providers/anthropic_aws/anthropic_aws_settings.hpp"

namespace welko::providers::anthropic_aws {

class AnthropicAwsModel final : public core::LanguageModel {
 public:
  AnthropicAwsModel(AnthropicAwsConfig config, std::string model_id)
      : config_(std::move(config)), model_id_(std::move(model_id)) {}

  std::string_view provider_id() const override { return kAnthropicAwsProvider; }
  std::string_view model_id() const override { return model_id_; }

  // Errors as the direct model's (an error answer in AWS's own form, {"message": ...} with
  // "x-amzn-errortype" and "x-amzn-requestid", is read as Bedrock's: transport::kAwsErrorPaths),
  // plus InvalidArgument, with nothing sent, for a region that
  // cannot stand in the default host name or for a caller's base URL that
  // aws::check_signable_base_url refuses (signed, its request would name another host and path
  // than the one it goes to; this holds under an API key too).
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // provider_options: {"auth_kind","api_version","workspace_id"}; no secret is written.
  core::ProviderRecord provider_record() const override;

  const AnthropicAwsConfig& config() const { return config_; }

 private:
  AnthropicAwsConfig config_;
  std::string model_id_;
};

// Copies of `config` (credentials through clone_aws_credentials) and `model_id`. Cannot fail.
std::shared_ptr<core::LanguageModel> anthropic_aws_model_new(const AnthropicAwsConfig& config,
                                                             std::string_view model_id);

}  // namespace welko::providers::anthropic_aws
