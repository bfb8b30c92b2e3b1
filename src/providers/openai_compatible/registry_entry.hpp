#pragma once
// RegistryEntry: one row of the built-in table of OpenAI-compatible services.

#include <string>

#include "providers/openai_compatible/provider_profile.hpp"

namespace welko::providers {

struct RegistryEntry {
  std::string name;      // what callers pass; unique; lower-case letters, digits and "_"
  std::string display;   // shown in the missing-key message
  std::string base_url;  // root of the service's OpenAI-compatible API (may be a template)
  std::string env_var;   // the variable that holds the service's API key
  ProviderProfile profile;

  bool operator==(const RegistryEntry&) const = default;
};

}  // namespace welko::providers
