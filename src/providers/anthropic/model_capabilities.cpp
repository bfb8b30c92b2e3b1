/*
 * Maps a model id to a capability row by substring tests in a fixed order, most specific families
 * first. For example, "claude-opus-4-1" is matched before the broader "claude-opus-4-" row. Ids
 * that match no listed family fall to the legacy test, then to a generic claude- row with every
 * flag on, then to a minimal default. Only these last three results are flagged unknown.
 */
#include "providers/anthropic/model_capabilities.hpp"

#include <initializer_list>

namespace welko::providers::anthropic {
namespace {

bool contains_any(std::string_view id, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (id.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Argument order follows the struct: ceiling, adaptive thinking, no sampling params, xhigh effort,
// effort capped without thinking, strict tools.
constexpr AnthropicModelCapabilities caps(std::uint32_t max, bool adaptive, bool no_sampling,
                                          bool xhigh, bool capped, bool strict) {
  return {max, adaptive, no_sampling, xhigh, capped, strict};
}

}  // namespace

bool is_legacy_claude_model(std::string_view model_id) {
  std::size_t at = model_id.find("claude-");
  if (at == std::string_view::npos) return false;
  // 7 is the length of "claude-". For example, "anthropic.claude-v2:1" gives r "v2:1" and v "2:1",
  // which counts as legacy.
  std::string_view r = model_id.substr(at + 7);
  if (r == "instant" || (r.size() > 7 && r.starts_with("instant-"))) return true;
  std::string_view v = r.starts_with("v") ? r.substr(1) : r;
  if (v == "2" ||
      (v.size() >= 2 && (v.starts_with("2-") || v.starts_with("2.") || v.starts_with("2:")))) {
    return true;
  }
  // This test reads r, not v, so "claude-3-5-sonnet" is legacy while "claude-v3" is not.
  return r == "3" || r.starts_with("3-") || r.starts_with("3.");
}

CapabilityLookup anthropic_model_capabilities(std::string_view id) {
  if (contains_any(id, {"claude-opus-5"})) return {caps(128000, true, true, true, true, true)};
  if (contains_any(id, {"claude-opus-4-8", "claude-opus-4-7", "claude-fable-5", "claude-sonnet-5"}))
    return {caps(128000, true, true, true, false, true)};
  if (contains_any(id, {"claude-sonnet-4-6", "claude-opus-4-6"}))
    return {caps(128000, true, false, false, false, true)};
  if (contains_any(id, {"claude-sonnet-4-5", "claude-opus-4-5", "claude-haiku-4-5"}))
    return {caps(64000, false, false, false, false, true)};
  if (contains_any(id, {"claude-opus-4-1"})) return {caps(32000, false, false, false, false, true)};
  if (contains_any(id, {"claude-sonnet-4-"}))
    return {caps(64000, false, false, false, false, false)};
  if (contains_any(id, {"claude-opus-4-"})) return {caps(32000, false, false, false, false, false)};
  if (contains_any(id, {"claude-3-haiku"})) return {caps(4096, false, false, false, false, false)};
  // claude-3-haiku ids never reach here, because the row above catches them without the unknown
  // flag.
  if (is_legacy_claude_model(id)) return {caps(4096, false, false, false, false, false), true};
  // Any other claude- id gets the all-flags 128000 row but is still flagged unknown.
  if (contains_any(id, {"claude-"})) return {caps(128000, true, true, true, true, true), true};
  return {caps(4096, false, false, false, false, false), true};
}

}  // namespace welko::providers::anthropic
