#pragma once
// Identification of a model response, and the response details of a search call.

#include <optional>
#include <string>

#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"

namespace welko::core {

struct ResponseInfo {
  std::optional<std::string> id;
  std::optional<std::string> timestamp;  // RFC 3339 text as the adapter got or made it
  std::optional<std::string> model_id;
  bool operator==(const ResponseInfo&) const = default;
};

// {"id":...,"timestamp":...,"model_id":...}, each null when absent. Cannot fail.
void write_response_info(json::JsonWriter& w, const ResponseInfo& info);

struct SearchResponseInfo {
  std::optional<HeaderMap> headers;
  std::optional<JsonValue> body;
};

// {"headers":{...}|null,"body":...|null}. Cannot fail.
void write_response_metadata(json::JsonWriter& w, const SearchResponseInfo& info);

}  // namespace welko::core
