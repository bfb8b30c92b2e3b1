/*
 * Turns a provider name into OpenAISettings in four steps. lookup_provider_entry flattens an
 * external registration or a built-in row into one ResolvedProviderEntry.
 * resolve_registry_settings then refuses a templated base URL unless the caller supplies one, and
 * resolves the key with resolve_registry_api_key. openai_settings_from_registry layers the entry's
 * and the caller's overrides onto the defaults, and the key's source is recorded last.
 */
#include "providers/openai_compatible/provider_resolution.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/text/text_helpers.hpp"
#include "providers/api_key.hpp"
#include "providers/openai_compatible/builtin_registry.hpp"
#include "providers/openai_compatible/external_registry.hpp"

namespace welko::providers {

namespace {

// Marks an api_key value that names an environment variable instead of holding the key. The same
// prefix is put in front of env_var when the key's source is recorded.
constexpr std::string_view kEnvPrefix = "env:";

// Starts from a default RetryConfig and changes only the retry count, so an override of
// max_retries keeps every other retry setting at its default.
transport::RetryConfig retry_with(std::uint32_t max_retries) {
  transport::RetryConfig retry;
  retry.max_retries = max_retries;
  return retry;
}

}  // namespace

bool has_base_url_placeholder(std::string_view base_url) {
  return base_url.find_first_of("{<") != std::string_view::npos;
}

core::Result<ResolvedProviderEntry> lookup_provider_entry(std::string_view name) {
  // External registrations are checked first, so one registered under a built-in name hides that
  // row.
  if (auto external = find_external_provider(name)) {
    ExternalProviderEntry& e = *external;
    ResolvedProviderEntry out;
    out.name = std::move(e.name);
    // This uses out.name, not e.name, because e.name was moved out on the line above. An entry
    // without a display name shows its name.
    out.display = e.display ? std::move(*e.display) : out.name;
    out.base_url = std::move(e.base_url);
    // An absent env_var becomes the empty string, which resolve_registry_api_key reads as "no
    // variable".
    out.env_var = e.env_var ? std::move(*e.env_var) : std::string();
    out.profile = std::move(e.profile);
    out.api_key = std::move(e.api_key);
    out.organization = std::move(e.organization);
    out.project = std::move(e.project);
    out.body_overrides = std::move(e.body_overrides);
    out.max_retries = e.max_retries;
    out.headers = std::move(e.headers);
    return out;
  }
  auto row = find_builtin_row(name);
  if (!row.ok()) return std::move(row).error();
  // A null row pointer with no error means the built-in table parsed but has no row with this
  // name.
  if (*row == nullptr) return core::CoreError::no_such_provider(std::string(name));
  const RegistryEntry& r = **row;
  ResolvedProviderEntry out;
  // A built-in row only fills these five fields, so api_key, headers and the other optional
  // members stay absent.
  out.name = r.name;
  out.display = r.display;
  out.base_url = r.base_url;
  out.env_var = r.env_var;
  out.profile = r.profile;
  return out;
}

core::Result<ResolvedApiKey> resolve_registry_api_key(
    const ResolvedProviderEntry& entry, const std::optional<std::string>& explicit_key) {
  // An explicit key wins even when it is empty.
  if (explicit_key) return ResolvedApiKey{*explicit_key, "explicit"};
  // An empty entry-level api_key is treated as absent and falls through to env_var.
  if (entry.api_key && !entry.api_key->empty()) {
    std::string_view reference = *entry.api_key;
    if (!reference.starts_with(kEnvPrefix)) return ResolvedApiKey{*entry.api_key, "explicit"};
    // For example, "env:MY_KEY" yields the variable name "MY_KEY", while a bare "env:" yields the
    // empty name and fails below.
    std::string_view var = reference.substr(kEnvPrefix.size());
    if (var.empty()) {
      return core::CoreError::invalid_argument(
          "external provider '" + entry.name + "' has malformed api_key reference " +
          core::quote_escaped(reference) + " (empty var name)");
    }
    auto value = read_env(var);
    if (!value) {
      return core::CoreError::invalid_argument("external provider '" + entry.name +
                                               "' references env var `" + std::string(var) +
                                               "` via api_key, but it is not set");
    }
    // The source is the reference exactly as written, for example "env:MY_KEY".
    return ResolvedApiKey{std::move(*value), std::string(reference)};
  }
  if (entry.env_var.empty()) {
    return core::CoreError::invalid_argument(
        "provider '" + entry.name +
        "' has no api_key parameter, entry-level api_key, or env_var to read from");
  }
  // Errors from resolve_api_key, such as a variable that is not set, are passed through unchanged.
  auto key = resolve_api_key(std::nullopt, entry.env_var, entry.display);
  if (!key.ok()) return std::move(key).error();
  return ResolvedApiKey{std::move(*key), std::string(kEnvPrefix) + entry.env_var};
}

OpenAISettings openai_settings_from_registry(const ResolvedProviderEntry& entry,
                                             std::string api_key,
                                             const std::optional<ProviderOptions>& options) {
  OpenAISettings s =
      openai_settings_with_base_url(openai_settings_new(std::move(api_key)), entry.base_url);
  s.provider = entry.name;
  s.profile = profile_from_registry(entry.profile);
  // Entry values are applied first and the caller's options after them, so any option that is
  // present replaces the entry's value.
  if (entry.headers) s.headers = entry.headers;
  if (entry.organization) s.organization = entry.organization;
  if (entry.project) s.project = entry.project;
  if (entry.max_retries) s.retry = retry_with(*entry.max_retries);
  if (entry.body_overrides) s.body_overrides = entry.body_overrides;
  if (options) {
    // The caller's base URL goes through the same helper as the entry's, so it gets the same
    // normalisation.
    if (options->base_url) s = openai_settings_with_base_url(std::move(s), *options->base_url);
    if (options->headers) s.headers = options->headers;
    if (options->organization) s.organization = options->organization;
    if (options->project) s.project = options->project;
    if (options->max_retries) s.retry = retry_with(*options->max_retries);
    if (options->body_overrides) s.body_overrides = options->body_overrides;
  }
  return s;
}

core::Result<OpenAISettings> resolve_registry_settings(
    std::string_view name, const std::optional<std::string>& api_key,
    const std::optional<ProviderOptions>& options) {
  auto entry = lookup_provider_entry(name);
  if (!entry.ok()) return std::move(entry).error();
  // Only a caller-supplied base URL lifts the template check. An external entry's own base URL
  // does not.
  const bool caller_base_url = options && options->base_url;
  // This check runs before key resolution, so a templated URL is reported even when the key would
  // also fail.
  if (!caller_base_url && has_base_url_placeholder(entry->base_url)) {
    return core::CoreError::invalid_argument("provider '" + std::string(name) +
                                             "' has a templated base_url " +
                                             core::quote_escaped(entry->base_url) +
                                             " with an unexpanded placeholder; pass a concrete "
                                             "`base_url` via ProviderOptions to use it");
  }
  auto key = resolve_registry_api_key(*entry, api_key);
  if (!key.ok()) return std::move(key).error();
  OpenAISettings settings = openai_settings_from_registry(*entry, std::move(key->key), options);
  return openai_settings_with_api_key_source(std::move(settings), std::move(key->source));
}

}  // namespace welko::providers
