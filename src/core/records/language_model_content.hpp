#pragma once
// LanguageModelContent: one piece of a model's output, and DoGenerateResult, what a language
// model's generate operation returns. Only written, never read back.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/content_part.hpp"
#include "core/records/finish_reason.hpp"
#include "core/records/record_types.hpp"
#include "core/records/response_info.hpp"
#include "core/records/usage.hpp"
#include "core/records/warning.hpp"

namespace welko::core {

// Written externally tagged ({"Text":{...}}). provider_metadata is left out when absent, except in
// Reasoning, where it is written null; Source writes an absent url or title as null.
struct LanguageModelContent {
  struct Text {
    std::string text;
    std::optional<JsonValue> provider_metadata;
  };
  struct ToolCall {
    std::string tool_call_id;
    std::string tool_name;
    JsonValue input;
    std::optional<bool> provider_executed;
    std::optional<bool> dynamic;
    std::optional<std::string> thought_signature;
    std::optional<JsonValue> provider_metadata;
  };
  struct Source {
    std::string id;
    std::string source_type;  // "url", "document", ...
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<JsonValue> provider_metadata;
  };
  struct Reasoning {
    std::string text;
    std::optional<JsonValue> provider_metadata;
  };
  struct File {
    FileData data;
    std::string media_type;
    std::optional<JsonValue> provider_metadata;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string tool_name;
    JsonValue result;
    std::optional<bool> is_error;
    std::optional<bool> preliminary;
    std::optional<bool> dynamic;
    std::optional<JsonValue> provider_metadata;
  };
  using Variant = std::variant<Text, ToolCall, Source, Reasoning, File, ToolResult>;
  Variant value;

  LanguageModelContent() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, LanguageModelContent>)
  LanguageModelContent(T&& v) : value(std::forward<T>(v)) {}

  // Every variant's single metadata slot, replaceable after the item was made.
  std::optional<JsonValue>& provider_metadata();
  const std::optional<JsonValue>& provider_metadata() const;
};

struct DoGenerateResult {
  std::vector<LanguageModelContent> content;
  FinishReason finish_reason;
  Usage usage;
  std::vector<Warning> warnings;
  std::optional<JsonValue> provider_metadata;  // always written (null when absent)
  ResponseInfo response;
  std::optional<JsonValue> request_body;      // always written
  std::optional<HeaderMap> response_headers;  // always written; {} when empty, null when absent
};

// Writers; cannot fail. The fields of the ToolCall, ToolResult, File and Source variants are also
// those of the stream parts of the same names (write_content_fields writes them without the tag).
void write_language_model_content(json::JsonWriter& w, const LanguageModelContent& content);
void write_content_fields(json::JsonWriter& w, const LanguageModelContent::ToolCall& c);
void write_content_fields(json::JsonWriter& w, const LanguageModelContent::ToolResult& c);
void write_content_fields(json::JsonWriter& w, const LanguageModelContent::File& c);
void write_content_fields(json::JsonWriter& w, const LanguageModelContent::Source& c);
void write_do_generate_result(json::JsonWriter& w, const DoGenerateResult& result);
// The places of the members of one DoGenerateResult that a result written beside it repeats
// (a folded result writes these five again from the same record): the first writer of each keeps
// its place here and later ones copy its text (json::JsonWriter::once). Valid for one writer and
// one DoGenerateResult.
struct DoGenerateRepeats {
  std::optional<json::WrittenText> finish_reason;
  std::optional<json::WrittenText> usage;
  std::optional<json::WrittenText> warnings;
  std::optional<json::WrittenText> provider_metadata;
  std::optional<json::WrittenText> response;
};
// The same text, its repeated members written through `repeats`.
void write_do_generate_result(json::JsonWriter& w, const DoGenerateResult& result,
                              DoGenerateRepeats& repeats);
// Each of the repeated members' values, as the DoGenerateResult text writes them.
void write_finish_reason_once(json::JsonWriter& w, const DoGenerateResult& result,
                              DoGenerateRepeats& repeats);
void write_usage_once(json::JsonWriter& w, const DoGenerateResult& result,
                      DoGenerateRepeats& repeats);
void write_warnings_once(json::JsonWriter& w, const DoGenerateResult& result,
                         DoGenerateRepeats& repeats);
void write_provider_metadata_once(json::JsonWriter& w, const DoGenerateResult& result,
                                  DoGenerateRepeats& repeats);
void write_response_once(json::JsonWriter& w, const DoGenerateResult& result,
                         DoGenerateRepeats& repeats);
// Compact JSON text of the whole record.
std::string serialize_do_generate_result(const DoGenerateResult& result);

}  // namespace welko::core
