#pragma once
// ExternalProviderEntry: an OpenAI-compatible service registered at run time through
// register_providers; ProvidersConfig: the document that carries them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/openai_compatible/provider_profile.hpp"

namespace welko::providers {

inline constexpr std::string_view kDefaultProtocol = "openai_compat";
// "openai_compat", the default and only accepted protocol.
inline std::string_view default_protocol() { return kDefaultProtocol; }

struct ExternalProviderEntry {
  std::string name;  // stored and found under exactly this text (case and blanks kept)
  std::optional<std::string> display;  // absent: the name is shown
  std::string base_url;
  std::optional<std::string> env_var;  // absent or empty: no variable
  std::optional<std::string> api_key;  // a literal key, or "env:NAME"
  std::string protocol = std::string(kDefaultProtocol);
  ProviderProfile profile;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<std::uint32_t> max_retries;
  std::optional<boost::json::value> body_overrides;
  std::optional<std::string> comment;  // for the document's author; never read

  bool operator==(const ExternalProviderEntry&) const = default;
};

struct ProvidersConfig {
  std::vector<ExternalProviderEntry> providers;
};

}  // namespace welko::providers
