#pragma once
// JSON readers of the provider framework's records: the capability profile, the built-in registry
// row, the external registration entry and its document, and the caller's ProviderOptions. Each
// reads an object (members by exact key, unknown keys skipped, a repeated key "duplicate field
// `k`", a missing required one "missing field `k`") or an array of the member values in declaration
// order. Pure; callable from any thread.

#include "core/json/json_reader.hpp"
#include "providers/openai_compatible/external_provider_entry.hpp"
#include "providers/openai_compatible/provider_profile.hpp"
#include "providers/openai_compatible/registry_entry.hpp"
#include "providers/provider_options.hpp"

namespace welko::providers {

// The three flags must be booleans when present (null does not read); absent they stay true. The
// two keys accept null as absent.
bool read(core::json::Reader& r, ProviderProfile& out);
// name, display, base_url, env_var required; profile optional (absent: default; null does not
// read).
bool read(core::json::Reader& r, RegistryEntry& out);
// name and base_url required; protocol defaults to "openai_compat" (null does not read); profile as
// above; every other member optional, null = absent; max_retries a u32.
bool read(core::json::Reader& r, ExternalProviderEntry& out);
// {"providers": [ExternalProviderEntry...]}, other members ignored.
bool read(core::json::Reader& r, ProvidersConfig& out);
// Six optional members, null = absent; max_retries a u32 (negative, fractional or too large fails).
bool read(core::json::Reader& r, ProviderOptions& out);

}  // namespace welko::providers
