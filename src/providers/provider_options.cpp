/*
 * Emits ProviderOptions as JSON in two ways: by streaming through a JsonWriter, and by building a
 * boost::json value. Both give all six members in declaration order, with null for an absent one.
 * A change to one form must be made to the other to keep them in step.
 */
#include "providers/provider_options.hpp"

#include <boost/json/object.hpp>

namespace welko::providers {

namespace {
// An absent value becomes null and a present one becomes a copied JSON string.
boost::json::value text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::string(s->data(), s->size());
}
}  // namespace

void write_provider_options(core::json::JsonWriter& w, const ProviderOptions& o) {
  w.begin_object();
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
      w.string(*v);
    else
      w.null();
  };
  text("base_url", o.base_url);
  w.key("headers");
  if (o.headers) {
    w.begin_object();
    // std::map iterates in key order, so headers come out sorted by name.
    for (const auto& [name, value] : *o.headers) w.member_string(name, value);
    w.end_object();
  } else {
    w.null();
  }
  text("organization", o.organization);
  text("project", o.project);
  w.key("max_retries");
  if (o.max_retries)
    w.u64(*o.max_retries);
  else
    w.null();
  w.key("body_overrides");
  if (o.body_overrides)
    w.value(*o.body_overrides);
  else
    w.null();
  w.end_object();
}

boost::json::value provider_options_to_value(const ProviderOptions& o) {
  boost::json::object out;
  out.reserve(6);
  out.emplace("base_url", text_or_null(o.base_url));
  if (o.headers) {
    boost::json::object headers;
    headers.reserve(o.headers->size());
    // Names are unique in the map, so each emplace adds a new member.
    for (const auto& [name, value] : *o.headers) headers.emplace(name, value);
    out.emplace("headers", std::move(headers));
  } else {
    out.emplace("headers", nullptr);
  }
  out.emplace("organization", text_or_null(o.organization));
  out.emplace("project", text_or_null(o.project));
  if (o.max_retries)
    out.emplace("max_retries", *o.max_retries);
  else
    out.emplace("max_retries", nullptr);
  // The body overrides are copied unchanged, and absent becomes an explicit null value.
  out.emplace("body_overrides", o.body_overrides ? *o.body_overrides : boost::json::value(nullptr));
  return out;
}

}  // namespace welko::providers
