/*
 * Keeps the process-wide map of run-time provider registrations. register_providers_json reads a
 * document and passes each entry to validate_and_register_external_provider. That function checks
 * the entry without the lock and then inserts it under the exclusive lock. find_external_provider
 * reads under the shared lock and returns a copy, so callers never hold a reference into the map.
 */
#include "providers/openai_compatible/external_registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/runtime/fork_guard.hpp"
#include "core/text/text_helpers.hpp"
#include "providers/openai_compatible/registry_readers.hpp"
#include "transport/http/base_url.hpp"

namespace welko::providers {

namespace {

struct ExternalRegistry {
  // Fork-safe: a child must not inherit the lock held by a parent thread that was registering.
  core::ForkSafeSharedMutex mutex;
  // Keyed by the entry's name as given, untrimmed, so "acme" and " acme " are separate entries.
  std::unordered_map<std::string, ExternalProviderEntry> entries;  // guarded by mutex
};

ExternalRegistry& external_registry() {
  // Never destroyed: a lookup may run on another thread while the process exits.
  static auto* const registry = new ExternalRegistry();
  return *registry;
}

}  // namespace

core::Status register_providers_json(std::string_view config_json) {
  core::json::Reader r(config_json);
  ProvidersConfig config;
  // A parse failure returns before the loop, so a document that does not read registers nothing.
  if (!(read(r, config) && r.finish())) {
    return core::CoreError::json_parse("failed to parse external providers config: " +
                                       r.error().text());
  }
  for (auto& entry : config.providers) {
    WELKO_TRY_STATUS(validate_and_register_external_provider(std::move(entry)));
  }
  return core::ok_status();
}

core::Status validate_and_register_external_provider(ExternalProviderEntry entry) {
  // Trimming only decides emptiness; the stored entry and its key keep the name's blanks.
  if (core::trim_unicode_whitespace(entry.name).empty()) {
    return core::CoreError::invalid_argument("external provider entry missing `name`");
  }
  if (core::trim_unicode_whitespace(entry.base_url).empty()) {
    return core::CoreError::invalid_argument("external provider '" + entry.name +
                                             "' missing `base_url`");
  }
  std::string_view url = entry.base_url;
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return core::CoreError::invalid_argument("external provider '" + entry.name +
                                             "' base_url must start with http(s)://, got " +
                                             core::quote_escaped(url));
  }
  WELKO_TRY_STATUS(transport::check_base_url(url));
  if (entry.protocol != kDefaultProtocol) {
    return core::CoreError::invalid_argument(
        "external provider '" + entry.name + "' has unsupported protocol " +
        core::quote_escaped(entry.protocol) + "; only \"openai_compat\" is supported");
  }
  auto& registry = external_registry();
  // The key is copied before entry is moved into the map, because after the move entry.name can no
  // longer supply it.
  std::string key = entry.name;
  // The exclusive lock covers only the insert; every check above runs unlocked.
  std::unique_lock lock(registry.mutex);
  registry.entries.insert_or_assign(std::move(key), std::move(entry));
  return core::ok_status();
}

std::optional<ExternalProviderEntry> find_external_provider(std::string_view name) {
  auto& registry = external_registry();
  std::shared_lock lock(registry.mutex);
  // Builds a std::string for the lookup, and the returned entry is copied while the shared lock is
  // still held.
  auto it = registry.entries.find(std::string(name));
  if (it == registry.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace welko::providers
