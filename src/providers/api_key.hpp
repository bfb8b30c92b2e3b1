#pragma once
// API keys of every adapter: the explicit argument, else the provider's environment variable.
// Environment variables are read at every call, on the calling thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace welko::providers {

// The variable's value when it is set and valid UTF-8 (a value that is not text counts as unset).
// A name holding a NUL byte names no variable (getenv would read the shorter name before the NUL).
std::optional<std::string> read_env(std::string_view name);

// A non-empty explicit key; else the variable's value (even empty) when it is set and valid UTF-8.
// Error (InvalidArgument): "No API key found for {display}. Please provide it via the `api_key`
// parameter or set the `{env_var}` environment variable."
core::Result<std::string> resolve_api_key(const std::optional<std::string>& explicit_key,
                                          std::string_view env_var, std::string_view display);

}  // namespace welko::providers
