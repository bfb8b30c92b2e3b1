#include "transport/proxy_config.hpp"

#include <mutex>

#include "core/json/json_reader.hpp"

namespace welko::transport {

namespace {

std::mutex g_proxy_mu;
std::optional<ProxyConfig> g_proxy;  // guarded by g_proxy_mu; written once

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
  std::lock_guard g(g_proxy_mu);
  if (g_proxy) return false;
  g_proxy = std::move(config);
  return true;
}

ProxyConfig proxy_config_snapshot() {
  std::lock_guard g(g_proxy_mu);
  return g_proxy ? *g_proxy : ProxyConfig{};
}

core::Result<ProxyConfig> read_proxy_config(std::string_view json_text) {
  core::json::Reader r(json_text);
  ProxyConfig config;
  if (read(r, config) && r.finish()) return config;
  return core::CoreError::invalid_argument(r.take_error().text());
}

}  // namespace welko::transport
