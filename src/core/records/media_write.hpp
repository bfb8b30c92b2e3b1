/*
 * Inline writers used by the media result serializers. A provider map is written as an object, and
 * an absent optional member is written as an explicit null rather than left out. Other helpers
 * write the three members that every media response record shares, and a byte string as an array
 * of numbers.
 */
#pragma once
// Internal helpers shared by the media record writers. Not part of the records' contract.

#include <optional>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"
#include "core/records/write_helpers.hpp"

namespace welko::core::detail {

// Members come out in the object's own order, which for a map that was read is the order read.
inline void write_object(json::JsonWriter& w, const ProviderOptionsMap& m) {
  w.begin_object();
  for (const auto& kv : m) {
    w.key(kv.key());
    w.value(kv.value());
  }
  w.end_object();
}

inline void member_or_null(json::JsonWriter& w, std::string_view k,
                           const std::optional<ProviderOptionsMap>& v) {
  w.key(k);
  if (v) {
    write_object(w, *v);
  } else {
    w.null();
  }
}

inline void member_or_null(json::JsonWriter& w, std::string_view k,
                           const std::optional<double>& v) {
  w.key(k);
  if (v) {
    w.f64(*v);
  } else {
    w.null();
  }
}

inline void member_or_null(json::JsonWriter& w, std::string_view k,
                           const std::optional<std::uint32_t>& v) {
  w.key(k);
  if (v) {
    // The value is widened to 64 bits for the writer, which loses nothing.
    w.u64(*v);
  } else {
    w.null();
  }
}

// The "timestamp", "model_id" and "headers" members of a media result's response record.
template <class Info>
void response_members(json::JsonWriter& w, const Info& info) {
  // The member_or_null overload for each member's type is chosen at compile time, so Info must
  // have all three members with types that some overload accepts.
  member_or_null(w, "timestamp", info.timestamp);
  member_or_null(w, "model_id", info.model_id);
  member_or_null(w, "headers", info.headers);
}

inline void write_byte_array(json::JsonWriter& w, const Bytes& bytes) {
  w.begin_array();
  // Each byte becomes one decimal integer, e.g. bytes 0x01 0xFF give [1,255]; an empty vector
  // gives [].
  for (std::uint8_t b : bytes) w.u64(b);
  w.end_array();
}

}  // namespace welko::core::detail
