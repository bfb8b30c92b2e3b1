/*
 * Writes the two response records as JSON objects, each absent optional member as null, so every
 * object has a fixed set of keys.
 */
#include "core/records/response_info.hpp"

#include "core/records/write_helpers.hpp"

namespace welko::core {

void write_response_info(json::JsonWriter& w, const ResponseInfo& info) {
  w.begin_object();
  detail::member_or_null(w, "id", info.id);
  detail::member_or_null(w, "timestamp", info.timestamp);
  detail::member_or_null(w, "model_id", info.model_id);
  w.end_object();
}

void write_response_metadata(json::JsonWriter& w, const SearchResponseInfo& info) {
  w.begin_object();
  detail::member_or_null(w, "headers", info.headers);
  // Any JSON value, written as given.
  detail::member_or_null(w, "body", info.body);
  w.end_object();
}

}  // namespace welko::core
