#pragma once
// Per-call options of the text operations (GenerateTextOptions) and their member records
// TimeoutConfiguration, ResponseFormat and ReasoningEffort. Read from the caller's JSON text
// (generate_options_reader.hpp); written only as JSON values, for recordings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/records/tool.hpp"
#include "core/runtime/abort_signal.hpp"

namespace welko::core {

// Time limits of a call, in milliseconds; none by default.
struct TimeoutConfiguration {
  std::optional<std::uint64_t> total_ms;        // whole call, retries and waits included
  std::optional<std::uint64_t> first_chunk_ms;  // stream: first chunk, counted from the request
  std::optional<std::uint64_t> chunk_ms;        // stream: each gap after the first chunk
  bool operator==(const TimeoutConfiguration&) const = default;
};

struct ResponseFormat {
  struct Text {};
  struct Json {
    std::optional<JsonValue> schema;
    std::optional<std::string> name;
    std::optional<std::string> description;
  };
  std::variant<Text, Json> value;
};

enum class ReasoningEffort : std::uint8_t {
  ProviderDefault = 0,
  None,
  Minimal,
  Low,
  Medium,
  High,
  XHigh,
};

// "provider-default", "none", "minimal", "low", "medium", "high" or "xhigh". Pure.
std::string_view fmt_reasoning_effort(ReasoningEffort effort);

// The twenty options in their JSON order, all absent by default, plus the abort signal that no
// JSON form sets. Owns its members; CallOptions is built by moving them out.
struct GenerateTextOptions {
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<double> top_p;
  std::optional<double> top_k;  // a float like the other sampling values
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::optional<ResponseFormat> response_format;
  std::optional<std::uint64_t> seed;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<HeaderMap> headers;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<ReasoningEffort> reasoning;
  std::optional<std::string> instructions;  // becomes a leading system message; not in CallOptions
  std::optional<JsonValue> body_overrides;  // never a JSON null (null means not given)
  std::optional<std::uint32_t> max_retries;
  std::optional<TimeoutConfiguration> timeout;
  std::optional<std::string> session_id;
  std::optional<bool> include_raw_chunks;  // absent counts as false

  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

// Value forms (for recorded call options); cannot fail.
// The word as a JSON string.
JsonValue reasoning_effort_to_value(ReasoningEffort effort);
// "Text", or {"Json":{"schema":...,"name":...,"description":...}} with absent members as null.
JsonValue response_format_to_value(const ResponseFormat& format);
// {"total_ms":...,"first_chunk_ms":...,"chunk_ms":...}, absent members as null.
JsonValue timeout_configuration_to_value(const TimeoutConfiguration& timeout);

}  // namespace welko::core
