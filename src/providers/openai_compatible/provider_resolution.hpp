#pragma once
// Provider resolution: a provider name becomes the OpenAISettings of an OpenAI-compatible service.
// The name is looked up among the external registrations first, then the built-in rows (exact,
// case-sensitive match); a template base URL is refused unless the caller gives a base URL; the API
// key is resolved and its source recorded; the entry's and the caller's overrides are applied.
// Everything runs on the calling thread, sends nothing, and changes no state. Environment
// variables are read at every resolution, so a variable set after one call is seen by the next.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "providers/api_key.hpp"
#include "providers/openai_compatible/openai_settings.hpp"
#include "providers/openai_compatible/provider_profile.hpp"
#include "providers/provider_options.hpp"

namespace welko::providers {

// What a lookup yields: a copy, so later registrations do not change it. A built-in row leaves the
// last six members absent.
struct ResolvedProviderEntry {
  std::string name;
  std::string display;  // an external entry without one shows its name
  std::string base_url;
  std::string env_var;  // empty: none
  ProviderProfile profile;
  std::optional<std::string> api_key;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<boost::json::value> body_overrides;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::map<std::string, std::string>> headers;
};

struct ResolvedApiKey {
  std::string key;
  std::string source;  // "explicit" or "env:NAME"
};

// True when `base_url` holds "{" or "<" anywhere (a template still to be filled in).
bool has_base_url_placeholder(std::string_view base_url);

// A field-by-field copy.
inline ProviderProfile profile_from_registry(const ProviderProfile& profile) { return profile; }

// The entry stored under exactly `name`: external registrations first, then the built-in rows.
// Errors: NoSuchProvider (provider_id = `name` unchanged); Other when the built-in table failed to
// parse.
core::Result<ResolvedProviderEntry> lookup_provider_entry(std::string_view name);

// The key, first match wins: the explicit key (even empty; source "explicit"); the entry's api_key
// when not empty ("env:NAME" reads that variable: source "env:NAME"; else the literal, source
// "explicit"); the entry's env_var through resolve_api_key (source "env:" + env_var).
// Errors (InvalidArgument): "external provider '{}' has malformed api_key reference {} (empty var
// name)", "external provider '{}' references env var `{}` via api_key, but it is not set",
// "provider '{}' has no api_key parameter, entry-level api_key, or env_var to read from", and those
// of resolve_api_key.
core::Result<ResolvedApiKey> resolve_registry_api_key(
    const ResolvedProviderEntry& entry, const std::optional<std::string>& explicit_key);

// Settings from the entry and the caller's options, later steps overriding earlier ones: defaults
// with `api_key`; the entry's base URL (one trailing "/" dropped), name and profile; the entry's
// headers, organization, project, retry count (2 s / n / ×2) and body overrides when present; then
// the options' base URL, headers (replacing the map whole), organization, project, retry count and
// body overrides when present. The profile, name and key never come from the options.
OpenAISettings openai_settings_from_registry(const ResolvedProviderEntry& entry,
                                             std::string api_key,
                                             const std::optional<ProviderOptions>& options);

// Lookup, template check ("provider '{}' has a templated base_url {} with an unexpanded
// placeholder; pass a concrete `base_url` via ProviderOptions to use it", InvalidArgument, before
// the key is looked at), key resolution, settings, key source. Errors as above.
core::Result<OpenAISettings> resolve_registry_settings(
    std::string_view name, const std::optional<std::string>& api_key,
    const std::optional<ProviderOptions>& options);

}  // namespace welko::providers
