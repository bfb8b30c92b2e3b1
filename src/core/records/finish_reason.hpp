#pragma once
// Why generation stopped: the provider-neutral word plus the provider's own text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"

namespace welko::core {

enum class UnifiedFinishReason : std::uint8_t {
  Stop = 0,
  Length,
  ContentFilter,
  ToolCalls,
  Error,
  Other
};

// "stop", "length", "content-filter", "tool-calls", "error", "other". Pure.
std::string_view finish_reason_word(UnifiedFinishReason reason);
// The value name for log fields: "Stop", "Length", "ContentFilter", "ToolCalls", "Error", "Other".
std::string_view finish_reason_name(UnifiedFinishReason reason);

struct FinishReason {
  UnifiedFinishReason unified = UnifiedFinishReason::Other;
  std::optional<std::string> raw;  // the provider's text as received; written null when absent
  bool operator==(const FinishReason&) const = default;
};

// {"unified":"stop","raw":null}. Cannot fail.
void write_finish_reason(json::JsonWriter& w, const FinishReason& reason);
// The unified word as a JSON string (recordings keep only the word).
JsonValue finish_reason_to_value(UnifiedFinishReason reason);

}  // namespace welko::core
