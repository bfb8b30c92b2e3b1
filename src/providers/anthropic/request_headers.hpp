#pragma once
// The request record of one direct Anthropic call: version, credential, the settings' and the
// call's headers, and "anthropic-beta". Header names are compared exactly: a later insertion under
// the same name replaces the value, names differing in letter case are separate entries. Pure.

#include <map>
#include <optional>
#include <string>

#include "core/recording_context.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"
#include "providers/anthropic/anthropic_settings.hpp"
#include "providers/anthropic/provider_tools.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::anthropic {

struct AnthropicHeaderInputs {
  std::string api_version;
  std::string api_key;
  std::optional<std::string> auth_token;
  std::optional<std::map<std::string, std::string>> configured_headers;
  std::optional<std::map<std::string, std::string>> call_headers;
  BetaSet betas;
};

AnthropicHeaderInputs anthropic_header_inputs(
    const AnthropicConfig& config, const std::optional<std::map<std::string, std::string>>& call,
    BetaSet betas);

// "anthropic-version", "authorization: Bearer {token}" or "x-api-key", configured headers, call
// headers (each replacing an entry of exactly its name), then "anthropic-beta" (the set joined by
// ",") when the set is not empty. Ordered by name.
transport::HeaderList anthropic_header_list(const AnthropicHeaderInputs& inputs);

// POST `url` with the header list and the body as a JSON value. Cannot fail in practice (the
// Result leaves room for the body writer).
core::Result<transport::HttpRequest> anthropic_headers(
    std::string url, core::JsonValue body, const AnthropicHeaderInputs& inputs,
    std::optional<core::AbortSignal> abort, std::optional<core::RecordingContext> recording);

}  // namespace welko::providers::anthropic
