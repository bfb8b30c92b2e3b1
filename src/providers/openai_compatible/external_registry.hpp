#pragma once
// Run-time registrations of OpenAI-compatible services (register_providers). One process-wide map
// from name to entry, guarded by a read-write lock, created empty on first use and never cleared;
// resolution consults it before the built-in table, so an entry shadows a built-in row of the same
// name. Callable from any thread; no lock is held while a request is in flight.

#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "providers/openai_compatible/external_provider_entry.hpp"

namespace welko::providers {

// Reads `config_json` as a ProvidersConfig ({"providers":[...]}) and registers its entries in
// order. A text that does not read fails JsonParse "failed to parse external providers config: {}"
// and registers nothing. The first entry that fails its checks ends the call with its error; the
// entries before it stay registered, those after it are not examined.
[[nodiscard]] core::Status register_providers_json(std::string_view config_json);

// Checks one entry and stores it under its name, replacing (not merging) an earlier entry of that
// name. Checks, in order, each failing InvalidArgument: the trimmed name is not empty ("external
// provider entry missing `name`"); the trimmed base URL is not empty ("external provider '{}'
// missing `base_url`"); the base URL starts with "https://" or "http://" ("external provider '{}'
// base_url must start with http(s)://, got {}"); the protocol is exactly "openai_compat" ("external
// provider '{}' has unsupported protocol {}; only \"openai_compat\" is supported"). Keys,
// variables and profile are looked at only at resolution.
[[nodiscard]] core::Status validate_and_register_external_provider(ExternalProviderEntry entry);

// A copy of the entry stored under exactly `name`, if any. Holds the read lock only while copying.
std::optional<ExternalProviderEntry> find_external_provider(std::string_view name);

}  // namespace welko::providers
