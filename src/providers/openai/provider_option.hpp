#pragma once
// Where the chat adapter looks up a provider-specific option in a call's provider options.

#include <optional>
#include <string_view>

#include "core/records/record_types.hpp"

namespace welko::providers::openai {

// For provider "groq": the member `key` of the "groq" section, else of the "openai" section; for
// every other provider the "openai" section only. Sections that are not objects are skipped.
// Returns a borrow into `options` (valid while it lives) or null. Pure; never fails.
const core::JsonValue* openai_provider_option(const core::ProviderOptionsMap& options,
                                              std::string_view provider, std::string_view key);

// The same over the optional map of CallOptions.
const core::JsonValue* openai_provider_option(
    const std::optional<core::ProviderOptionsMap>& options, std::string_view provider,
    std::string_view key);

}  // namespace welko::providers::openai
