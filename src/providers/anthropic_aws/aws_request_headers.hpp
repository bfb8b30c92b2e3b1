#pragma once
// The request record of one Anthropic-on-AWS call. The header list keeps its order and is never
// merged: "Content-Type", "anthropic-version", "anthropic-workspace-id" (when set), the call's
// headers, then "x-api-key", or under SigV4 the signer's headers after "Content-Type" (which is
// sent but not signed). Never "anthropic-beta".

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/recording_context.hpp"
#include "core/records/record_types.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"
#include "providers/anthropic_aws/anthropic_aws_settings.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::anthropic_aws {

struct AnthropicAwsHeaderInputs {
  std::string api_version;
  std::optional<std::string> workspace_id;
  AnthropicAwsAuth auth;
  std::optional<std::map<std::string, std::string>> call_headers;
};

AnthropicAwsHeaderInputs anthropic_aws_header_inputs(
    const AnthropicAwsConfig& config,
    const std::optional<std::map<std::string, std::string>>& call);

// The POST request with the header list above and the body as compact JSON text signed as sent.
// `now` pins the signing clock (tests); absent reads the clock once.
core::Result<transport::HttpRequest> anthropic_aws_headers(
    std::string url, const core::JsonValue& body, const AnthropicAwsHeaderInputs& inputs,
    std::optional<core::AbortSignal> abort, std::optional<core::RecordingContext> recording,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace welko::providers::anthropic_aws
