#pragma once
// ProxyConfig: the process-wide proxy settings of the two shared HTTP clients, and the set-once
// cell that holds them. `init_proxy` reads the JSON form and installs it; each shared client copies
// the installed settings when it is built at its first use and keeps them for the life of the
// process.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace welko::transport {

struct ProxyConfig {
  std::optional<std::string> http_url;   // proxy for http:// targets
  std::optional<std::string> https_url;  // proxy for https:// targets
  std::optional<std::string> all_url;    // for a scheme whose own member is unset
  std::optional<std::string> no_proxy;   // NO_PROXY-style exclusion list attached to every proxy

  bool operator==(const ProxyConfig&) const = default;
};

// Stores `config` as the process-wide settings when none are stored yet and yields true; otherwise
// drops it and yields false (the first settings stay). Thread-safe: of concurrent callers exactly
// one stores. A client that already exists keeps the settings it was built with. Takes no lock
// (fork-safe); stored settings are never freed.
bool install_proxy_config(ProxyConfig config);

// A copy of the stored settings, or all four members unset when none are stored. Lock-free and
// fork-safe: a forked child sees what the parent stored. Thread-safe.
ProxyConfig proxy_config_snapshot();

// Reads the JSON form: an object with "http_url", "https_url", "all_url", "no_proxy" (each a string
// or null; other keys skipped; a key given twice fails), or an array of exactly four strings/nulls
// in that order. Errors are the JSON reader's messages ending " at line L column C"; the caller
// (init_proxy) wraps them as InvalidArgument "invalid proxy config JSON: {}". The error value here
// is a CoreError whose message() is that reader text. Pure.
[[nodiscard]] core::Result<ProxyConfig> read_proxy_config(std::string_view json_text);

}  // namespace welko::transport
