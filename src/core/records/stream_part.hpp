#pragma once
// StreamPart: one event of a streamed text generation. Only written, never read back.
// JSON: externally tagged, {"TextDelta":{"id":"0","delta":"Hi"}}. provider_metadata is left out
// when absent, except in Finish and the three Reasoning parts, where it is written null.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/core_error.hpp"
#include "core/records/content_part.hpp"
#include "core/records/finish_reason.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/record_types.hpp"
#include "core/records/usage.hpp"
#include "core/records/warning.hpp"

namespace welko::core {

struct StreamPart {
  struct TextStart {
    std::string id;
    std::optional<JsonValue> provider_metadata;
  };
  struct TextDelta {
    std::string id;
    std::string delta;  // written even when empty
    std::optional<JsonValue> provider_metadata;
  };
  struct TextEnd {
    std::string id;
    std::optional<JsonValue> provider_metadata;
  };
  struct StreamStart {
    std::vector<Warning> warnings;
  };
  struct Finish {
    FinishReason finish_reason;
    Usage usage;
    std::optional<JsonValue> provider_metadata;  // written null when absent
  };
  struct Error {
    CoreError error;
  };
  struct ToolInputStart {
    std::string id;  // the tool call id
    std::string tool_name;
    std::optional<bool> provider_executed;
    std::optional<bool> dynamic;
    std::optional<std::string> title;
    std::optional<JsonValue> provider_metadata;
  };
  struct ToolInputDelta {
    std::string id;
    std::string delta;
    std::optional<JsonValue> provider_metadata;
  };
  struct ToolInputEnd {
    std::string id;
    std::optional<JsonValue> provider_metadata;
  };
  // Same fields and omission rules as the content variants of the same names.
  using ToolCall = LanguageModelContent::ToolCall;
  using ToolResult = LanguageModelContent::ToolResult;
  using File = LanguageModelContent::File;
  struct ReasoningStart {
    std::string id;
    std::optional<JsonValue> provider_metadata;  // written null when absent
  };
  struct ReasoningDelta {
    std::string id;
    std::string delta;
    std::optional<JsonValue> provider_metadata;  // written null when absent
  };
  struct ReasoningEnd {
    std::string id;
    std::optional<JsonValue> provider_metadata;  // written null when absent
  };
  // Fields of ResponseInfo, each written null when absent.
  struct ResponseMetadata {
    std::optional<std::string> id;
    std::optional<std::string> timestamp;
    std::optional<std::string> model_id;
  };
  using Source = LanguageModelContent::Source;
  struct Raw {
    JsonValue raw_value;  // one provider chunk as received
  };

  using Variant =
      std::variant<TextStart, TextDelta, TextEnd, StreamStart, Finish, Error, ToolInputStart,
                   ToolInputDelta, ToolInputEnd, ToolCall, ToolResult, File, ReasoningStart,
                   ReasoningDelta, ReasoningEnd, ResponseMetadata, Source, Raw>;
  Variant value;

  StreamPart() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, StreamPart>)
  StreamPart(T&& v) : value(std::forward<T>(v)) {}

  // The JSON key of the variant ("TextStart", ..., "Raw").
  std::string_view variant_name() const;
};

// Appends the compact JSON text of one part to `out`. Cannot fail.
void serialize_stream_part(const StreamPart& part, std::string& out);
std::string serialize_stream_part(const StreamPart& part);

}  // namespace welko::core
