#include "engine/router/router_config.hpp"

#include "core/records/member_fields.hpp"

namespace welko::engine {

namespace {

using core::json::Presence;
constexpr core::json::Field kRouterFields[] = {{"router", Presence::Optional},
                                               {"weights", Presence::Optional},
                                               {"fallback", Presence::Optional},
                                               {"provider_name", Presence::Optional},
                                               {"model_id", Presence::Optional}};
constexpr core::json::StructDesc kRouterConfig{
    "struct RouterFfiConfig", "struct RouterFfiConfig with 5 elements", kRouterFields};

}  // namespace

bool read(core::json::Reader& r, RouterFfiConfig& out) {
  using C = RouterFfiConfig;
  return core::read_members<kRouterConfig, &C::router, &C::weights, &C::fallback, &C::provider_name,
                            &C::model_id>(r, out);
}

core::Result<RouterFfiConfig> read_router_config(std::string_view text) {
  return core::json::from_text<RouterFfiConfig>(text);
}

}  // namespace welko::engine
