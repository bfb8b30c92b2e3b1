#pragma once
// ProviderOptions: the overrides a caller gives when it resolves a provider by name (the
// `config_json` of `provider` / `create_provider`, the base URL of `deepseek`). Every field is
// optional; an absent field overrides nothing. Plain value.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json/json_writer.hpp"

namespace welko::providers {

struct ProviderOptions {
  std::optional<std::string> base_url;  // also lifts the template check of resolution
  std::optional<std::map<std::string, std::string>> headers;  // replaces the header map whole
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<std::uint32_t> max_retries;
  std::optional<boost::json::value> body_overrides;  // replaces the body overrides whole

  bool operator==(const ProviderOptions&) const = default;
};

// Writes all six members in declaration order, an absent one as null; "headers" as an object in
// the map's order, "body_overrides" unchanged. Never fails.
void write_provider_options(core::json::JsonWriter& w, const ProviderOptions& options);
// The same as a JSON value (for ProviderRecord.provider_options).
boost::json::value provider_options_to_value(const ProviderOptions& options);

}  // namespace welko::providers
