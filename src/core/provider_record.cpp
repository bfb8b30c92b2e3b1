/*
 * Writes a ProviderRecord as one JSON object; provider_record_to_json runs write_provider_record
 * into a fresh string through its own writer.
 */
#include "core/provider_record.hpp"

namespace welko::core {

void write_provider_record(json::JsonWriter& w, const ProviderRecord& r) {
  w.begin_object();
  w.member_string("provider", r.provider);
  w.member_string("model_id", r.model_id);
  // Unlike write_runtime_model, an absent optional is written as an explicit null, so every record
  // carries all six keys.
  w.key("base_url");
  if (r.base_url)
    w.string(*r.base_url);
  else
    w.null();
  w.member_string("api_key_source", r.api_key_source);
  w.key("profile");
  if (r.profile)
    w.value(*r.profile);
  else
    w.null();
  w.key("provider_options");
  if (r.provider_options)
    w.value(*r.provider_options);
  else
    w.null();
  w.end_object();
}

std::string provider_record_to_json(const ProviderRecord& record) {
  std::string out;
  json::JsonWriter w(out);
  write_provider_record(w, record);
  return out;
}

}  // namespace welko::core
