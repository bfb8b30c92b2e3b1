/*
 * Entry points that turn a provider name into something usable. create_registry_provider resolves
 * the name into settings and hands them to an OpenAICompatibleProvider exposed as a ModelProvider.
 * registry_language_model builds that provider and asks it for one model. Resolution errors pass
 * through both unchanged.
 */
#include "providers/openai_compatible/registry_provider.hpp"

#include "providers/openai/openai_compatible_provider.hpp"
#include "providers/openai_compatible/provider_resolution.hpp"

namespace welko::providers {

core::Result<std::shared_ptr<core::ModelProvider>> create_registry_provider(
    std::string_view name, const std::optional<std::string>& api_key,
    const std::optional<ProviderOptions>& options) {
  auto settings = resolve_registry_settings(name, api_key, options);
  if (!settings.ok()) return std::move(settings).error();
  // Converts the concrete shared pointer to one of the ModelProvider interface.
  return std::shared_ptr<core::ModelProvider>(
      std::make_shared<openai::OpenAICompatibleProvider>(std::move(*settings)));
}

core::Result<std::shared_ptr<core::LanguageModel>> registry_language_model(
    std::string_view name, const std::optional<std::string>& api_key, std::string_view model_id,
    const std::optional<ProviderOptions>& options) {
  auto provider = create_registry_provider(name, api_key, options);
  if (!provider.ok()) return std::move(provider).error();
  // The provider pointer is local, so only the returned model outlives this call.
  return (*provider)->language_model(model_id);
}

}  // namespace welko::providers
