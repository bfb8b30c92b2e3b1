/*
 * Writes a StreamPart as externally tagged JSON. The output is an outer object whose single key is
 * the variant's name, taken from kNames by the variant index. That key holds an inner object with
 * the variant's fields. write_fields chooses the field layout for each alternative at compile
 * time, and alternatives with the same fields share one branch. Variants whose provider_metadata
 * is omitted when absent use member_if; those that write it as null use member_or_null. The four
 * content alternatives reuse write_content_fields.
 */
#include "core/records/stream_part.hpp"

#include "core/records/write_helpers.hpp"

namespace welko::core {

using detail::member_if;
using detail::member_or_null;

namespace {
// Names are looked up by variant index, so their order must follow the alternatives of
// StreamPart::Variant; the static_assert below checks only the count.
constexpr std::string_view kNames[] = {
    "TextStart",      "TextDelta",      "TextEnd",      "StreamStart",      "Finish",     "Error",
    "ToolInputStart", "ToolInputDelta", "ToolInputEnd", "ToolCall",         "ToolResult", "File",
    "ReasoningStart", "ReasoningDelta", "ReasoningEnd", "ResponseMetadata", "Source",     "Raw"};
static_assert(std::size(kNames) == std::variant_size_v<StreamPart::Variant>);

void write_fields(json::JsonWriter& w, const StreamPart::Variant& v) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        using SP = StreamPart;
        // Parts with only an id and provider_metadata; the metadata is left out when absent.
        if constexpr (std::is_same_v<T, SP::TextStart> || std::is_same_v<T, SP::TextEnd> ||
                      std::is_same_v<T, SP::ToolInputEnd>) {
          w.member_string("id", p.id);
          member_if(w, "provider_metadata", p.provider_metadata);
        } else if constexpr (std::is_same_v<T, SP::TextDelta> ||
                             std::is_same_v<T, SP::ToolInputDelta>) {
          w.member_string("id", p.id);
          w.member_string("delta", p.delta);
          member_if(w, "provider_metadata", p.provider_metadata);
        } else if constexpr (std::is_same_v<T, SP::ReasoningStart> ||
                             std::is_same_v<T, SP::ReasoningEnd>) {
          // The reasoning parts write provider_metadata as null when absent instead of leaving it
          // out.
          w.member_string("id", p.id);
          member_or_null(w, "provider_metadata", p.provider_metadata);
        } else if constexpr (std::is_same_v<T, SP::ReasoningDelta>) {
          w.member_string("id", p.id);
          w.member_string("delta", p.delta);
          member_or_null(w, "provider_metadata", p.provider_metadata);
        } else if constexpr (std::is_same_v<T, SP::StreamStart>) {
          // The warnings member is written even when there are no warnings.
          w.key("warnings");
          write_warnings(w, p.warnings);
        } else if constexpr (std::is_same_v<T, SP::Finish>) {
          w.key("finish_reason");
          write_finish_reason(w, p.finish_reason);
          w.key("usage");
          write_usage(w, p.usage);
          member_or_null(w, "provider_metadata", p.provider_metadata);
        } else if constexpr (std::is_same_v<T, SP::Error>) {
          w.key("error");
          // Straight into the output: the error is the part's only member, so the writer's
          // comma state after it does not matter.
          serialize_core_error(p.error, w.out());
        } else if constexpr (std::is_same_v<T, SP::ToolInputStart>) {
          w.member_string("id", p.id);
          w.member_string("tool_name", p.tool_name);
          member_if(w, "provider_executed", p.provider_executed);
          member_if(w, "dynamic", p.dynamic);
          member_if(w, "title", p.title);
          member_if(w, "provider_metadata", p.provider_metadata);
        } else if constexpr (std::is_same_v<T, SP::ResponseMetadata>) {
          // Each of the three is written, as null when absent.
          member_or_null(w, "id", p.id);
          member_or_null(w, "timestamp", p.timestamp);
          member_or_null(w, "model_id", p.model_id);
        } else if constexpr (std::is_same_v<T, SP::Raw>) {
          detail::member_value(w, "raw_value", p.raw_value);
        } else {
          // Only the four aliased content alternatives reach this branch; each is handled by the
          // write_content_fields overload for its type.
          write_content_fields(w, p);  // ToolCall, ToolResult, File, Source
        }
      },
      v);
}

}  // namespace

// index() is always in range because kNames has one entry per alternative.
std::string_view StreamPart::variant_name() const { return kNames[value.index()]; }

// For example, a TextStart with id "1" and no metadata gives {"TextStart":{"id":"1"}}.
void serialize_stream_part(const StreamPart& part, std::string& out) {
  json::JsonWriter w(out);
  w.begin_object();
  w.key(part.variant_name());
  w.begin_object();
  write_fields(w, part.value);
  w.end_object();
  w.end_object();
}

std::string serialize_stream_part(const StreamPart& part) {
  std::string out;
  serialize_stream_part(part, out);
  return out;
}

}  // namespace welko::core
