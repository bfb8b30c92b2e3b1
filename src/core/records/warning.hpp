#pragma once
// Warning: a non-fatal remark about a call. Written externally tagged: {"Unsupported":{...}}.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/json_writer.hpp"

namespace welko::core {

struct Warning {
  struct Unsupported {
    std::string feature;
    std::optional<std::string> details;  // written null when absent
  };
  struct Compatibility {
    std::string feature;
    std::optional<std::string> details;  // written null when absent
  };
  struct Deprecated {
    std::string setting;
    std::string message;
  };
  struct Other {
    std::string message;
  };
  using Variant = std::variant<Unsupported, Compatibility, Deprecated, Other>;
  Variant value;

  Warning() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, Warning>)
  Warning(T&& v) : value(std::forward<T>(v)) {}

  static Warning unsupported(std::string feature, std::optional<std::string> details = {}) {
    return Unsupported{std::move(feature), std::move(details)};
  }
};

// Cannot fail.
void write_warning(json::JsonWriter& w, const Warning& warning);
// "[...]", [] when empty.
void write_warnings(json::JsonWriter& w, const std::vector<Warning>& warnings);

}  // namespace welko::core
