/*
 * Looks up a provider option by section. Callers with provider "groq" look in the "groq" section
 * first and then in the shared "openai" section; every other provider looks only in "openai".
 * Example: provider "groq", options {"groq":{},"openai":{"user":"u"}}, key "user": the groq
 * section lacks the key, so the "openai" value is returned.
 */
#include "providers/openai/provider_option.hpp"

namespace welko::providers::openai {
namespace {

const core::JsonValue* section_member(const core::ProviderOptionsMap& options,
                                      std::string_view section, std::string_view key) {
  auto it = options.find(section);
  // A missing section, or one whose value is not an object, yields null, which lets the groq
  // lookup fall through to "openai".
  if (it == options.end() || !it->value().is_object()) return nullptr;
  return it->value().get_object().if_contains(key);
}

}  // namespace

const core::JsonValue* openai_provider_option(const core::ProviderOptionsMap& options,
                                              std::string_view provider, std::string_view key) {
  if (provider == "groq") {
    if (const core::JsonValue* v = section_member(options, "groq", key)) return v;
  }
  return section_member(options, "openai", key);
}

const core::JsonValue* openai_provider_option(
    const std::optional<core::ProviderOptionsMap>& options, std::string_view provider,
    std::string_view key) {
  // An absent map yields null without any lookup.
  return options ? openai_provider_option(*options, provider, key) : nullptr;
}

}  // namespace welko::providers::openai
