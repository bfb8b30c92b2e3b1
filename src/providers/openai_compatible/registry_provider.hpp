#pragma once
// Entry points of the registry path: the `provider`, `create_provider` and `deepseek` functions of
// the binding end here. A name resolves to the settings of an OpenAI-compatible service
// (provider_resolution.hpp), which the OpenAI-compatible provider then owns. No network traffic;
// runs on the calling thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/language_model.hpp"
#include "core/model_provider.hpp"
#include "core/result.hpp"
#include "providers/provider_options.hpp"

namespace welko::providers {

// The OpenAI-compatible provider of `name` (external registrations first, then the built-in rows),
// whose provider_id is "openai" and whose models answer `name`. Errors: NoSuchProvider, the
// InvalidArgument texts of resolution (template base URL, key sources), Other when the built-in
// table failed to parse.
core::Result<std::shared_ptr<core::ModelProvider>> create_registry_provider(
    std::string_view name, const std::optional<std::string>& api_key,
    const std::optional<ProviderOptions>& options);

// create_registry_provider, then its language model for `model_id` (any text, the empty one
// included); the provider itself is released. Errors: those of create_registry_provider.
core::Result<std::shared_ptr<core::LanguageModel>> registry_language_model(
    std::string_view name, const std::optional<std::string>& api_key, std::string_view model_id,
    const std::optional<ProviderOptions>& options);

}  // namespace welko::providers
