#pragma once
// RouterFfiConfig: the configuration text of `router(models, config_json)`, and its reader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/result.hpp"

namespace welko::engine {

// Every member optional; absent and null both mean "not given". Only the exact texts "weighted"
// (router) and "none" (fallback) mean anything; any other text is not an error.
struct RouterFfiConfig {
  std::optional<std::string> router;
  std::optional<std::vector<double>> weights;
  std::optional<std::string> fallback;
  std::optional<std::string> provider_name;
  std::optional<std::string> model_id;
};

inline constexpr std::string_view kRouterDefaultName = "router";

// An object (unknown keys skipped, a repeated key refused) or an array of the five members in
// order. Type errors name "struct RouterFfiConfig".
bool read(core::json::Reader& r, RouterFfiConfig& out);

// The whole text as a RouterFfiConfig. Errors: JsonParse / InvalidResponseData with the reader's
// message (the caller adds its own prefix). Pure.
core::Result<RouterFfiConfig> read_router_config(std::string_view text);

}  // namespace welko::engine
