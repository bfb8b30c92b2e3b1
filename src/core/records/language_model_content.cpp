/*
 * Writes model output records as JSON text through json::JsonWriter. Each content item becomes an
 * object whose single key names its variant. Four variants share write_content_fields with the
 * stream parts of the same names; Text and Reasoning are written inline. A DoGenerateResult writes
 * its content array, then five members through the `once` helpers, so a later write of the same
 * record with the same DoGenerateRepeats copies the text of the first. The plain overload passes
 * empty repeats, so every member is formatted fresh.
 */
#include "core/records/language_model_content.hpp"

#include "core/records/write_helpers.hpp"

namespace welko::core {

using detail::member_if;
using detail::member_or_null;
using detail::member_value;

// std::visit applies because every alternative has a member named provider_metadata. The result
// refers into the active alternative, so a caller can set it in place.
std::optional<JsonValue>& LanguageModelContent::provider_metadata() {
  return std::visit([](auto& c) -> std::optional<JsonValue>& { return c.provider_metadata; },
                    value);
}
const std::optional<JsonValue>& LanguageModelContent::provider_metadata() const {
  return std::visit(
      [](const auto& c) -> const std::optional<JsonValue>& { return c.provider_metadata; }, value);
}

void write_content_fields(json::JsonWriter& w, const LanguageModelContent::ToolCall& c) {
  w.member_string("tool_call_id", c.tool_call_id);
  w.member_string("tool_name", c.tool_name);
  member_value(w, "input", c.input);
  member_if(w, "provider_executed", c.provider_executed);
  member_if(w, "dynamic", c.dynamic);
  member_if(w, "thought_signature", c.thought_signature);
  member_if(w, "provider_metadata", c.provider_metadata);
}

void write_content_fields(json::JsonWriter& w, const LanguageModelContent::ToolResult& c) {
  w.member_string("tool_call_id", c.tool_call_id);
  w.member_string("tool_name", c.tool_name);
  member_value(w, "result", c.result);
  member_if(w, "is_error", c.is_error);
  member_if(w, "preliminary", c.preliminary);
  member_if(w, "dynamic", c.dynamic);
  member_if(w, "provider_metadata", c.provider_metadata);
}

void write_content_fields(json::JsonWriter& w, const LanguageModelContent::File& c) {
  // File data has no member helper, so the key is written first and write_file_data writes the
  // value.
  w.key("data");
  write_file_data(w, c.data);
  w.member_string("media_type", c.media_type);
  member_if(w, "provider_metadata", c.provider_metadata);
}

void write_content_fields(json::JsonWriter& w, const LanguageModelContent::Source& c) {
  w.member_string("id", c.id);
  w.member_string("source_type", c.source_type);
  member_or_null(w, "url", c.url);
  member_or_null(w, "title", c.title);
  member_if(w, "provider_metadata", c.provider_metadata);
}

void write_language_model_content(json::JsonWriter& w, const LanguageModelContent& content) {
  w.begin_object();
  // The outer object holds only the tag key. Each branch opens the inner object, and the single
  // end_object after the branches closes it.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LanguageModelContent::Text>) {
          w.key("Text");
          w.begin_object();
          w.member_string("text", c.text);
          member_if(w, "provider_metadata", c.provider_metadata);
        } else if constexpr (std::is_same_v<T, LanguageModelContent::Reasoning>) {
          w.key("Reasoning");
          w.begin_object();
          w.member_string("text", c.text);
          member_or_null(w, "provider_metadata", c.provider_metadata);
        } else {
          // The remaining four alternatives pick their tag by type. write_content_fields then
          // resolves to the matching overload at compile time.
          w.key(std::is_same_v<T, LanguageModelContent::ToolCall>     ? "ToolCall"
                : std::is_same_v<T, LanguageModelContent::ToolResult> ? "ToolResult"
                : std::is_same_v<T, LanguageModelContent::File>       ? "File"
                                                                      : "Source");
          w.begin_object();
          write_content_fields(w, c);
        }
        w.end_object();
      },
      content.value);
  w.end_object();
}

void write_finish_reason_once(json::JsonWriter& w, const DoGenerateResult& r,
                              DoGenerateRepeats& repeats) {
  // The first call with empty repeats.finish_reason formats the value and records where its text
  // went. Later calls with the same repeats copy that text.
  w.once(repeats.finish_reason,
         [&](json::JsonWriter& v) { write_finish_reason(v, r.finish_reason); });
}

void write_usage_once(json::JsonWriter& w, const DoGenerateResult& r, DoGenerateRepeats& repeats) {
  w.once(repeats.usage, [&](json::JsonWriter& v) { write_usage(v, r.usage); });
}

void write_warnings_once(json::JsonWriter& w, const DoGenerateResult& r,
                         DoGenerateRepeats& repeats) {
  w.once(repeats.warnings, [&](json::JsonWriter& v) { write_warnings(v, r.warnings); });
}

void write_provider_metadata_once(json::JsonWriter& w, const DoGenerateResult& r,
                                  DoGenerateRepeats& repeats) {
  w.once(repeats.provider_metadata,
         [&](json::JsonWriter& v) { detail::value_or_null(v, r.provider_metadata); });
}

void write_response_once(json::JsonWriter& w, const DoGenerateResult& r,
                         DoGenerateRepeats& repeats) {
  w.once(repeats.response, [&](json::JsonWriter& v) { write_response_info(v, r.response); });
}

void write_do_generate_result(json::JsonWriter& w, const DoGenerateResult& r,
                              DoGenerateRepeats& repeats) {
  w.begin_object();
  w.key("content");
  w.begin_array();
  for (const auto& c : r.content) write_language_model_content(w, c);
  w.end_array();
  w.key("finish_reason");
  // Each key is written here and only its value through the once helper, so the key order stays
  // fixed whether or not text is copied.
  write_finish_reason_once(w, r, repeats);
  w.key("usage");
  write_usage_once(w, r, repeats);
  w.key("warnings");
  write_warnings_once(w, r, repeats);
  w.key("provider_metadata");
  write_provider_metadata_once(w, r, repeats);
  w.key("response");
  write_response_once(w, r, repeats);
  // request_body and response_headers are not tracked in repeats and are written afresh each time.
  member_or_null(w, "request_body", r.request_body);
  member_or_null(w, "response_headers", r.response_headers);
  w.end_object();
}

void write_do_generate_result(json::JsonWriter& w, const DoGenerateResult& r) {
  // Every slot starts empty, so each once helper formats its value.
  DoGenerateRepeats none;
  write_do_generate_result(w, r, none);
}

std::string serialize_do_generate_result(const DoGenerateResult& result) {
  std::string out;
  json::JsonWriter w(out);
  write_do_generate_result(w, result);
  return out;
}

}  // namespace welko::core
