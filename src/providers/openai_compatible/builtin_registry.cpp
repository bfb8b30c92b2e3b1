/*
 * Parses the embedded provider registry JSON once, checks every row's required fields, and serves
 * lookups by exact name over the cached rows.
 */
#include "providers/openai_compatible/builtin_registry.hpp"

#include <string>

#include "providers/openai_compatible/registry_readers.hpp"

namespace welko::providers {

core::Result<std::vector<RegistryEntry>> parse_registry_document(std::string_view text) {
  core::json::Reader r(text);
  std::vector<RegistryEntry> rows;
  if (!(core::json::read(r, rows) && r.finish())) {
    return core::CoreError::other("provider_registry.json is invalid: " + r.error().text() +
                                  " — regenerate with scripts/gen_provider_registry");
  }
  for (const auto& row : rows) {
    if (row.name.empty()) return core::CoreError::other("registry entry missing name");
    // Fields are checked in the order display, base_url, env_var, and only the first empty one is
    // named; one failing row rejects the whole document.
    const char* missing = row.display.empty()    ? "display"
                          : row.base_url.empty() ? "base_url"
                          : row.env_var.empty()  ? "env_var"
                                                 : nullptr;
    if (missing) {
      return core::CoreError::other("registry entry '" + row.name + "' missing " + missing);
    }
  }
  return rows;
}

// The result, success or failure, is computed once on the first call, so a bad document returns
// the same cached error on every later call without being parsed again.
core::Result<const std::vector<RegistryEntry>*> builtin_registry_rows() {
  // Never destroyed: lookups may still run while the process exits.
  static const auto* const parsed =
      new core::Result<std::vector<RegistryEntry>>(parse_registry_document(kProviderRegistryJson));
  if (!parsed->ok()) return parsed->error();
  return &parsed->value();
}

// A linear scan that returns the first row with exactly this name. An unknown name succeeds with a
// null pointer; only an unreadable table is an error.
core::Result<const RegistryEntry*> find_builtin_row(std::string_view name) {
  auto rows = builtin_registry_rows();
  if (!rows.ok()) return std::move(rows).error();
  for (const auto& row : **rows) {
    if (row.name == name) return &row;
  }
  return static_cast<const RegistryEntry*>(nullptr);
}

}  // namespace welko::providers
