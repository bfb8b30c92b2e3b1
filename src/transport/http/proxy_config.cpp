#include "transport/http/proxy_config.hpp"

#include <atomic>

#include "core/json/json_reader.hpp"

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

}  // namespace welko::transport
