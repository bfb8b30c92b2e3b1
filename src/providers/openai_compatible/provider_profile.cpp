/*
 * Turns a ProviderProfile into its JSON record form. The three capability flags become booleans
 * and the two optional key names become strings or null, both through optional_text.
 */
#include "providers/openai_compatible/provider_profile.hpp"

#include <boost/json/object.hpp>

namespace welko::providers {

namespace {
// An absent value becomes JSON null. A present one becomes a JSON string built from its data and
// size, so the full byte range is copied and not cut at the first NUL.
boost::json::value optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(boost::json::string_view(s->data(), s->size()));
}
}  // namespace

boost::json::value provider_profile_to_value(const ProviderProfile& p) {
  boost::json::object o;
  // There is one slot per member emitted below, so the five emplace calls never grow the object.
  o.reserve(5);
  o.emplace("supports_top_k", p.supports_top_k);
  o.emplace("supports_tools", p.supports_tools);
  o.emplace("supports_response_format", p.supports_response_format);
  o.emplace("stream_usage_key", optional_text(p.stream_usage_key));
  o.emplace("max_tokens_key", optional_text(p.max_tokens_key));
  return o;
}

}  // namespace welko::providers
