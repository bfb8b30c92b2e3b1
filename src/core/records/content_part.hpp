#pragma once
// ContentPart: one piece of message content (text, image, file, reasoning, tool call, tool result),
// and FileData, the data of a file a model generated. Plain owned values; copy freely.
//
// JSON form: an object whose "type" member names the variant, then the variant's fields in the
// order declared below. Optional fields are left out when absent, except Reasoning::signature,
// which is always written (null when absent).

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"

namespace welko::core {

struct ContentPart {
  struct Text {
    std::string text;
    std::optional<JsonValue> provider_options;
  };
  struct Image {
    Bytes image;
    std::string media_type;
    std::optional<JsonValue> provider_options;
  };
  struct File {
    Bytes data;
    std::string media_type;
    std::optional<std::string> filename;
    std::optional<JsonValue> provider_options;
  };
  // `data` is base64 text kept as given: never checked or decoded here.
  struct FileBase64 {
    std::string data;
    std::string media_type;
    std::optional<std::string> filename;
    std::optional<JsonValue> provider_options;
  };
  struct FileUrl {
    std::string url;
    std::string media_type;
    std::optional<JsonValue> provider_options;
  };
  struct FileReference {
    std::string media_type;  // first in this variant
    JsonValue reference;     // required; a null is a present null
    std::optional<std::string> filename;
    std::optional<JsonValue> provider_options;
  };
  struct Reasoning {
    std::string text;
    std::optional<std::string> signature;
    std::optional<JsonValue> provider_options;
  };
  struct ToolCall {
    std::string tool_call_id;
    std::string tool_name;
    JsonValue input;  // required; a null is a present null
    std::optional<std::string> thought_signature;
    std::optional<JsonValue> provider_options;
  };
  // `result` is also read under the key "output"; always written as "result".
  struct ToolResult {
    std::string tool_call_id;
    JsonValue result;
    std::optional<std::string> tool_name;
    std::optional<bool> is_error;  // absent differs from false
    std::optional<bool> preliminary;
    std::optional<bool> dynamic;
    std::optional<JsonValue> provider_options;
  };

  // Variant order is the index a caller's prompt may give in place of the tag.
  using Variant = std::variant<Text, Image, File, FileBase64, FileUrl, FileReference, Reasoning,
                               ToolCall, ToolResult>;
  Variant value;

  ContentPart() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, ContentPart>)
  ContentPart(T&& v) : value(std::forward<T>(v)) {}

  // The variant's "type" tag ("text", "image", ..., "tool_result").
  std::string_view type_tag() const;
  // Every variant's provider_options (absent when not given).
  const std::optional<JsonValue>& provider_options() const;
};

// FileData: only written, never read. Data holds raw bytes (written {"Binary":[...]}) or base64
// text kept as given (written {"Base64":"..."}).
struct FileData {
  struct Data {
    std::variant<Bytes, std::string> data;  // index 0: Binary, 1: Base64
  };
  struct Url {
    std::string url;
  };
  struct Reference {
    std::map<std::string, std::string> reference;
  };
  struct Text {
    std::string text;
  };
  using Variant = std::variant<Data, Url, Reference, Text>;
  Variant value;

  FileData() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, FileData>)
  FileData(T&& v) : value(std::forward<T>(v)) {}
};

// Writers. Appending cannot fail. Callable from any thread on distinct outputs.
// Appends one part as compact JSON to the writer's output.
void write_content_part(json::JsonWriter& w, const ContentPart& part);
// Appends one part as compact JSON text to `out`.
void serialize_content_part(const ContentPart& part, std::string& out);
// Appends "[part,part,...]" to `out`.
void serialize_content_parts(const std::vector<ContentPart>& parts, std::string& out);
void write_content_parts(json::JsonWriter& w, const std::vector<ContentPart>& parts);
// The same object as an in-memory JSON value (members in the same order).
JsonValue content_part_to_value(const ContentPart& part);

// Appends a FileData in its externally tagged form ({"Data":{"data":{"Binary":[1,2]}}}, ...).
void serialize_file_data(const FileData& data, std::string& out);
void write_file_data(json::JsonWriter& w, const FileData& data);

// Equality as session inference and replay matching need it: same length, same variant at each
// position, every field equal (strings byte for byte, optional fields both absent or both equal,
// JSON values by json_values_eq, so 1 and 1.0 differ). Pure.
bool content_parts_eq(const std::vector<ContentPart>& a, const std::vector<ContentPart>& b);
bool content_part_eq(const ContentPart& a, const ContentPart& b);

}  // namespace welko::core
