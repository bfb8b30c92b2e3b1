#include "transport/http/proxy_config.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/json/json_reader.hpp"
#include "transport/http/log_url.hpp"

namespace welko::transport {

namespace {

// A set-once cell without a lock: published by one compare-exchange and never freed or changed
// after, so a reader copies it unlocked, and a fork can never leave a lock of it taken (a child of
// a parent that was storing at that instant sees the cell either empty or filled).
constinit std::atomic<const ProxyConfig*> g_proxy{nullptr};

constexpr core::json::Field kProxyFields[] = {
    {"http_url", core::json::Presence::Optional},
    {"https_url", core::json::Presence::Optional},
    {"all_url", core::json::Presence::Optional},
    {"no_proxy", core::json::Presence::Optional},
};
constexpr core::json::StructDesc kProxyDesc{"struct ProxyConfig",
                                            "struct ProxyConfig with 4 elements", kProxyFields};

bool read(core::json::Reader& r, ProxyConfig& out) {
  return core::json::read_struct(r, kProxyDesc, [&](core::json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return core::json::read(f, out.http_url);
      case 1:
        return core::json::read(f, out.https_url);
      case 2:
        return core::json::read(f, out.all_url);
      default:
        return core::json::read(f, out.no_proxy);
    }
  });
}

}  // namespace

bool install_proxy_config(ProxyConfig config) {
  if (g_proxy.load(std::memory_order_acquire) != nullptr) return false;
  auto* fresh = new ProxyConfig(std::move(config));
  const ProxyConfig* expected = nullptr;
  if (g_proxy.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
    return true;
  delete fresh;  // another caller stored first
  return false;
}

ProxyConfig proxy_config_snapshot() {
  const ProxyConfig* stored = g_proxy.load(std::memory_order_acquire);
  return stored != nullptr ? *stored : ProxyConfig{};
}

core::Result<ProxyConfig> read_proxy_config(std::string_view json_text) {
  core::json::Reader r(json_text);
  ProxyConfig config;
  if (read(r, config) && r.finish()) return config;
  return core::CoreError::invalid_argument(r.take_error().text());
}

std::optional<std::string> usable_proxy_url(const std::string& given) {
  const std::string url = given.find("://") == std::string::npos ? "http://" + given : given;
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  bool ok = false;
  // CURLU_NON_SUPPORT_SCHEME: socks schemes are not "supported protocols" to the URL parser.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
      std::string s(scheme);
      std::transform(s.begin(), s.end(), s.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      ok = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
           s == "socks5h";
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  return url;
}

core::Status check_proxy_config(const ProxyConfig& config) {
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"http_url", &config.http_url},
      {"https_url", &config.https_url},
      {"all_url", &config.all_url}};
  for (const auto& [name, url] : members) {
    if (*url && !usable_proxy_url(**url)) {
      return core::CoreError::invalid_argument(std::string("invalid proxy URL in ") + name + ": " +
                                               url_for_log(**url));
    }
  }
  return core::ok_status();
}

}  // namespace welko::transport
