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

// The proxy URL as libcurl is to use it, when it can be used: it parses, has a host, and its scheme
// is http, https, socks4, socks4a, socks5 or socks5h. A bare "host:port" is an HTTP proxy, as
// libcurl itself reads it ("http://" is put in front). Pure.
std::optional<std::string> usable_proxy_url(const std::string& given);

// Checks every URL of `config` with usable_proxy_url. A URL that cannot be used fails
// InvalidArgument "invalid proxy URL in {member}: {url without userinfo and query}": accepted, it
// would be skipped and the calls would go direct, bypassing the proxy the caller asked for. Pure.
[[nodiscard]] core::Status check_proxy_config(const ProxyConfig& config);

}  // namespace welko::transport
