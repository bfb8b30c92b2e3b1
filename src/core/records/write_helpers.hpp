/*
 * Inline writers that put optional values into an open JSON object in the two member forms the
 * record writers use. member_or_null always writes the key and writes null for an absent value,
 * while member_if writes neither key nor value when the value is absent.
 */
#pragma once
// Internal helpers of the record writers: the "always written" (null when absent) and "left out
// when absent" member forms. Not part of the records' contract.

#include <optional>
#include <string>

#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"

namespace welko::core::detail {

inline void value_or_null(json::JsonWriter& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}
inline void value_or_null(json::JsonWriter& w, const std::optional<JsonValue>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}
inline void member_or_null(json::JsonWriter& w, const json::Key& k,
                           const std::optional<std::string>& v) {
  w.key(k);
  value_or_null(w, v);
}
inline void member_or_null(json::JsonWriter& w, const json::Key& k,
                           const std::optional<JsonValue>& v) {
  w.key(k);
  value_or_null(w, v);
}
inline void member_if(json::JsonWriter& w, const json::Key& k,
                      const std::optional<std::string>& v) {
  if (v) w.member_string(k, *v);
}
inline void member_if(json::JsonWriter& w, const json::Key& k, const std::optional<bool>& v) {
  if (v) {
    w.key(k);
    w.boolean(*v);
  }
}
inline void member_if(json::JsonWriter& w, const json::Key& k, const std::optional<JsonValue>& v) {
  if (v) {
    w.key(k);
    w.value(*v);
  }
}
// The value is written as it stands, JSON null included; there is no absent case to leave out.
inline void member_value(json::JsonWriter& w, const json::Key& k, const JsonValue& v) {
  w.key(k);
  w.value(v);
}
// Headers are written as string members in the map's own iteration order.
inline void write_header_map(json::JsonWriter& w, const HeaderMap& headers) {
  w.begin_object();
  for (const auto& [k, v] : headers) w.member_string(k, v);
  w.end_object();
}
// Absent headers give null, while a present but empty map gives {}.
inline void member_or_null(json::JsonWriter& w, const json::Key& k,
                           const std::optional<HeaderMap>& v) {
  w.key(k);
  if (v) {
    write_header_map(w, *v);
  } else {
    w.null();
  }
}

}  // namespace welko::core::detail
