#include "providers/call_option_merge.hpp"

#include "core/json/json_merge_patch.hpp"

namespace welko::providers {

core::CallOptions merge_model_body_overrides(
    const core::CallOptions& options, const std::optional<boost::json::value>& model_overrides) {
  core::CallOptions merged = options;
  if (!model_overrides) return merged;
  if (!options.body_overrides) {
    merged.body_overrides = *model_overrides;
    return merged;
  }
  boost::json::value target = *model_overrides;
  core::json::json_merge_patch(target, *options.body_overrides);
  merged.body_overrides = std::move(target);
  return merged;
}

}  // namespace welko::providers
