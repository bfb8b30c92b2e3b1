#pragma once
// AnthropicModel: the LanguageModel of the Anthropic Messages API reached directly.
//
// Immutable once built; any number of calls may run at once from any thread. do_generate and
// do_stream borrow the model and the call options until they complete; a stream they yield owns
// its response and refers to neither.

#include <memory>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "providers/anthropic/anthropic_settings.hpp"

namespace welko::providers::anthropic {

class AnthropicModel final : public core::LanguageModel {
 public:
  AnthropicModel(AnthropicConfig config, std::string model_id)
      : config_(std::move(config)), model_id_(std::move(model_id)) {}

  std::string_view provider_id() const override { return config_.provider_name; }
  std::string_view model_id() const override { return model_id_; }

  // POST {base_url}/v1/messages. Errors: the request builder's (nothing is sent), the transport's
  // (ApiCall with error.message / error.type, Timeout, Aborted, InvalidArgument), JsonParse /
  // InvalidResponseData for an answer that does not read.
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // Answers once the response head is in; everything after arrives as stream parts.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

  // provider_options: {"headers","api_version","max_retries","body_overrides"}; describes the
  // model, never a call.
  core::ProviderRecord provider_record() const override;

  const AnthropicConfig& config() const { return config_; }

 private:
  AnthropicConfig config_;
  std::string model_id_;
};

// A new model over copies of `config` and `model_id`. Cannot fail.
std::shared_ptr<core::LanguageModel> anthropic_model_new(const AnthropicConfig& config,
                                                         std::string_view model_id);

}  // namespace welko::providers::anthropic
