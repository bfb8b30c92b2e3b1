#pragma once
// Small lookups into already-parsed JSON that the adapters' response and stream readers share.
// A member of an unexpected JSON type reads as absent. Pure; callable from any thread. The
// pointers they return borrow from the value looked into.

#include <boost/json/string.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/record_types.hpp"

namespace welko::providers {

// The member of `value` named `key`, or nullptr (also when `value` is no object, or is null).
inline const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  return value.is_object() ? value.get_object().if_contains(key) : nullptr;
}
inline const core::JsonValue* member(const core::JsonValue* value, std::string_view key) {
  return value ? member(*value, key) : nullptr;
}

// The string of member `key`, or nullptr when missing or not a string.
inline const boost::json::string* string_member(const core::JsonValue& value,
                                                std::string_view key) {
  const core::JsonValue* m = member(value, key);
  return m && m->is_string() ? &m->get_string() : nullptr;
}
inline const boost::json::string* string_member(const core::JsonValue* value,
                                                std::string_view key) {
  return value ? string_member(*value, key) : nullptr;
}

// A count as written back into raw metadata: the number, or null when absent.
inline core::JsonValue count_or_null(const std::optional<std::uint32_t>& n) {
  return n ? core::JsonValue(static_cast<std::uint64_t>(*n)) : core::JsonValue(nullptr);
}

}  // namespace welko::providers
