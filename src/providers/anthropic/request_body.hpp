#pragma once
// build_anthropic_request: one call's options as the JSON body of a Messages request, with the
// warnings the call reports and the beta names the headers announce. Everything that depends on
// the model comes from the capability table (model_capabilities.hpp). Pure; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "core/records/call_options.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "providers/anthropic/provider_tools.hpp"

namespace welko::providers::anthropic {

struct AnthropicRequest {
  core::JsonValue body;  // an object, keys in the documented order (overrides may replace it)
  std::vector<core::Warning> warnings;
  BetaSet betas;
};

// `options` already carry the model-level body overrides merged in. Errors: those of the prompt
// conversion, and UnsupportedFunctionality "skill provider reference is missing the 'anthropic'
// key: {}" for a custom skill without one. Counts saturate at 4294967295.
core::Result<AnthropicRequest> build_anthropic_request(std::string_view model_id,
                                                       const core::CallOptions& options,
                                                       bool streaming);

// The member `key` of the call's "anthropic" provider options, or nothing.
const core::JsonValue* anthropic_option(const std::optional<core::ProviderOptionsMap>& options,
                                        std::string_view key);

// Removes null members of every object at every depth (array elements stay, nulls included).
void strip_null_keys(core::JsonValue& value);

}  // namespace welko::providers::anthropic
