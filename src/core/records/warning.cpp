/*
 * Writes Warning records as externally tagged JSON. Each warning is an object with one key naming
 * its alternative, whose value is an object of that alternative's fields; a list is written as an
 * array of these.
 */
#include "core/records/warning.hpp"

namespace welko::core {

namespace {
void opt_string(json::JsonWriter& w, std::string_view k, const std::optional<std::string>& v) {
  w.key(k);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}
}  // namespace

void write_warning(json::JsonWriter& w, const Warning& warning) {
  w.begin_object();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Unsupported and Compatibility have the same fields, so one branch writes both and only
        // the tag differs. An absent details is written as null.
        if constexpr (std::is_same_v<T, Warning::Unsupported> ||
                      std::is_same_v<T, Warning::Compatibility>) {
          w.key(std::is_same_v<T, Warning::Unsupported> ? "Unsupported" : "Compatibility");
          w.begin_object();
          w.member_string("feature", x.feature);
          opt_string(w, "details", x.details);
          w.end_object();
        } else if constexpr (std::is_same_v<T, Warning::Deprecated>) {
          w.key("Deprecated");
          w.begin_object();
          w.member_string("setting", x.setting);
          w.member_string("message", x.message);
          w.end_object();
        } else {
          w.key("Other");
          w.begin_object();
          w.member_string("message", x.message);
          w.end_object();
        }
      },
      warning.value);
  w.end_object();
}

void write_warnings(json::JsonWriter& w, const std::vector<Warning>& warnings) {
  w.begin_array();
  // An empty vector gives [].
  for (const auto& x : warnings) write_warning(w, x);
  w.end_array();
}

}  // namespace welko::core
