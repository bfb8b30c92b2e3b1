#pragma once
// ProviderRecord: a model's description of itself, stored with every recorded call and read by the
// traced model. Plain value; copies share nothing.

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "core/json/json_writer.hpp"

namespace welko::core {

struct ProviderRecord {
  std::string provider;
  std::string model_id;
  std::optional<std::string> base_url;
  std::string api_key_source;  // "explicit", "env:NAME", or "unknown" for wrapper models
  std::optional<boost::json::value> profile;
  std::optional<boost::json::value> provider_options;

  bool operator==(const ProviderRecord&) const = default;
};

// Writes the record as one compact object: "provider", "model_id", "base_url", "api_key_source",
// "profile", "provider_options" in this order, an absent member as null. Never fails.
void write_provider_record(json::JsonWriter& w, const ProviderRecord& record);
std::string provider_record_to_json(const ProviderRecord& record);

}  // namespace welko::core
