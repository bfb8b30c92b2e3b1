/*
 * Writes ContentPart values as compact JSON text or as in-memory JSON objects, writes FileData in
 * its externally tagged form, and compares parts field by field. emit_fields walks one part and
 * hands each member to a sink. TextSink appends to a JsonWriter and ValueSink emplaces into a
 * boost::json::object, so both forms carry the same keys in the same order. Equality first matches
 * the variant index, then compares that alternative's own fields and its provider_options. No
 * function here keeps state between calls.
 */
#include "core/records/content_part.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/records/json_value_eq.hpp"

namespace welko::core {

namespace {

// Indexed by the variant's index, so the order must stay that of ContentPart::Variant; type_tag
// has no other way to find a tag.
constexpr std::string_view kTags[] = {"text",        "image",     "file",
                                      "file_base64", "file_url",  "file_reference",
                                      "reasoning",   "tool_call", "tool_result"};

// Bytes go out as decimal integers; a table avoids to_chars per byte on large images.
void write_bytes(json::JsonWriter& w, const Bytes& bytes) {
  // Digits go straight onto the writer's output between the brackets, with a comma before every
  // element but the first. For 205: b / 100 gives '2', (b / 10) % 10 gives '0', b % 10 gives '5'.
  // For 7 only the last push runs, so a zero byte is written as "0".
  w.begin_array();
  std::string& out = w.out();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    const unsigned b = bytes[i];
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    if (b >= 10) out.push_back(static_cast<char>('0' + (b / 10) % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
  w.end_array();
}

// The same member sequence feeds both the text writer and the value builder.
class TextSink {
 public:
  // Each call writes one member, key then value, to the shared writer; the caller opens and closes
  // the object around emit_fields.
  explicit TextSink(json::JsonWriter& w) : w_(w) {}
  void string(const json::Key& k, std::string_view v) { w_.member_string(k, v); }
  void bytes(const json::Key& k, const Bytes& v) {
    w_.key(k);
    write_bytes(w_, v);
  }
  void value(const json::Key& k, const JsonValue& v) {
    w_.key(k);
    w_.value(v);
  }
  void boolean(const json::Key& k, bool v) {
    w_.key(k);
    w_.boolean(v);
  }
  void null(const json::Key& k) { w_.member_null(k); }

 private:
  json::JsonWriter& w_;
};

// Builds the same members into an object, and boost::json::object keeps insertion order. Bytes
// become an array of unsigned integers, one per byte, matching the decimal numbers of the text
// form. emit_fields never gives one part the same key twice, so emplace never meets an existing
// key.
class ValueSink {
 public:
  explicit ValueSink(boost::json::object& o) : o_(o) {}
  void string(const json::Key& k, std::string_view v) { o_.emplace(k.view(), v); }
  void bytes(const json::Key& k, const Bytes& v) {
    boost::json::array a;
    a.reserve(v.size());
    for (auto b : v) a.emplace_back(static_cast<std::uint64_t>(b));
    o_.emplace(k.view(), std::move(a));
  }
  void value(const json::Key& k, const JsonValue& v) { o_.emplace(k.view(), v); }
  void boolean(const json::Key& k, bool v) { o_.emplace(k.view(), v); }
  void null(const json::Key& k) { o_.emplace(k.view(), nullptr); }

 private:
  boost::json::object& o_;
};

// These helpers leave an absent member out entirely, so absence shows as a missing key, not a
// null.
template <class Sink>
void opt_string(Sink& s, const json::Key& k, const std::optional<std::string>& v) {
  if (v) s.string(k, *v);
}
template <class Sink>
void opt_bool(Sink& s, const json::Key& k, const std::optional<bool>& v) {
  if (v) s.boolean(k, *v);
}
template <class Sink>
void opt_value(Sink& s, const json::Key& k, const std::optional<JsonValue>& v) {
  if (v) s.value(k, *v);
}

// "type" always comes first and provider_options always last; the keys in between follow each
// alternative's declaration order. FileReference therefore writes media_type before reference.
template <class Sink>
void emit_fields(Sink& s, const ContentPart& part) {
  s.string("type", part.type_tag());
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ContentPart::Text>) {
          s.string("text", p.text);
        } else if constexpr (std::is_same_v<T, ContentPart::Image>) {
          s.bytes("image", p.image);
          s.string("media_type", p.media_type);
        } else if constexpr (std::is_same_v<T, ContentPart::File>) {
          s.bytes("data", p.data);
          s.string("media_type", p.media_type);
          opt_string(s, "filename", p.filename);
        } else if constexpr (std::is_same_v<T, ContentPart::FileBase64>) {
          s.string("data", p.data);
          s.string("media_type", p.media_type);
          opt_string(s, "filename", p.filename);
        } else if constexpr (std::is_same_v<T, ContentPart::FileUrl>) {
          s.string("url", p.url);
          s.string("media_type", p.media_type);
        } else if constexpr (std::is_same_v<T, ContentPart::FileReference>) {
          s.string("media_type", p.media_type);
          s.value("reference", p.reference);
          opt_string(s, "filename", p.filename);
        } else if constexpr (std::is_same_v<T, ContentPart::Reasoning>) {
          s.string("text", p.text);
          // The one optional field written as null rather than left out.
          if (p.signature) {
            s.string("signature", *p.signature);
          } else {
            s.null("signature");
          }
        } else if constexpr (std::is_same_v<T, ContentPart::ToolCall>) {
          s.string("tool_call_id", p.tool_call_id);
          s.string("tool_name", p.tool_name);
          s.value("input", p.input);
          opt_string(s, "thought_signature", p.thought_signature);
        } else if constexpr (std::is_same_v<T, ContentPart::ToolResult>) {
          s.string("tool_call_id", p.tool_call_id);
          s.value("result", p.result);
          opt_string(s, "tool_name", p.tool_name);
          opt_bool(s, "is_error", p.is_error);
          opt_bool(s, "preliminary", p.preliminary);
          opt_bool(s, "dynamic", p.dynamic);
        }
        // Every alternative has provider_options, so this one call after the branch covers all
        // nine.
        opt_value(s, "provider_options", p.provider_options);
      },
      part.value);
}

// Both absent counts as equal, one present alone as unequal, and two present values go to
// json_values_eq.
template <class T>
bool opt_json_eq(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || json_values_eq(*a, *b);
}

// These overloads leave out provider_options, which content_part_eq compares for every
// alternative. Plain and optional strings use ==, and JSON members use json_values_eq.
bool fields_eq(const ContentPart::Text& a, const ContentPart::Text& b) { return a.text == b.text; }
bool fields_eq(const ContentPart::Image& a, const ContentPart::Image& b) {
  return a.image == b.image && a.media_type == b.media_type;
}
bool fields_eq(const ContentPart::File& a, const ContentPart::File& b) {
  return a.data == b.data && a.media_type == b.media_type && a.filename == b.filename;
}
bool fields_eq(const ContentPart::FileBase64& a, const ContentPart::FileBase64& b) {
  return a.data == b.data && a.media_type == b.media_type && a.filename == b.filename;
}
bool fields_eq(const ContentPart::FileUrl& a, const ContentPart::FileUrl& b) {
  return a.url == b.url && a.media_type == b.media_type;
}
bool fields_eq(const ContentPart::FileReference& a, const ContentPart::FileReference& b) {
  return a.media_type == b.media_type && json_values_eq(a.reference, b.reference) &&
         a.filename == b.filename;
}
bool fields_eq(const ContentPart::Reasoning& a, const ContentPart::Reasoning& b) {
  return a.text == b.text && a.signature == b.signature;
}
bool fields_eq(const ContentPart::ToolCall& a, const ContentPart::ToolCall& b) {
  return a.tool_call_id == b.tool_call_id && a.tool_name == b.tool_name &&
         json_values_eq(a.input, b.input) && a.thought_signature == b.thought_signature;
}
bool fields_eq(const ContentPart::ToolResult& a, const ContentPart::ToolResult& b) {
  return a.tool_call_id == b.tool_call_id && json_values_eq(a.result, b.result) &&
         a.tool_name == b.tool_name && a.is_error == b.is_error && a.preliminary == b.preliminary &&
         a.dynamic == b.dynamic;
}

}  // namespace

// For example a ToolCall holds variant index 7, which gives "tool_call".
std::string_view ContentPart::type_tag() const { return kTags[value.index()]; }

// The generic lambda compiles for all nine alternatives because each has a member of this name.
// The reference points into this part, so it lasts only while the part is alive and unchanged.
const std::optional<JsonValue>& ContentPart::provider_options() const {
  return std::visit(
      [](const auto& p) -> const std::optional<JsonValue>& { return p.provider_options; }, value);
}

void write_content_part(json::JsonWriter& w, const ContentPart& part) {
  w.begin_object();
  TextSink s(w);
  emit_fields(s, part);
  w.end_object();
}

void serialize_content_part(const ContentPart& part, std::string& out) {
  json::JsonWriter w(out);
  write_content_part(w, part);
}

void write_content_parts(json::JsonWriter& w, const std::vector<ContentPart>& parts) {
  w.begin_array();
  for (const auto& p : parts) write_content_part(w, p);
  w.end_array();
}

void serialize_content_parts(const std::vector<ContentPart>& parts, std::string& out) {
  json::JsonWriter w(out);
  write_content_parts(w, parts);
}

// The object converts to JsonValue on return; it has the same keys in the same order as
// write_content_part.
JsonValue content_part_to_value(const ContentPart& part) {
  boost::json::object o;
  ValueSink s(o);
  emit_fields(s, part);
  return o;
}

// The outer object has a single key naming the alternative. The final else is the Text
// alternative, the only one left after the three checks.
void write_file_data(json::JsonWriter& w, const FileData& data) {
  w.begin_object();
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, FileData::Data>) {
          w.key("Data");
          w.begin_object();
          w.key("data");
          w.begin_object();
          // Index 0 holds raw bytes, written as a decimal array. Otherwise the string alternative
          // is written as the base64 text it holds.
          if (const auto* bytes = std::get_if<Bytes>(&d.data)) {
            w.key("Binary");
            write_bytes(w, *bytes);
          } else {
            w.member_string("Base64", std::get<std::string>(d.data));
          }
          w.end_object();
          w.end_object();
        } else if constexpr (std::is_same_v<T, FileData::Url>) {
          w.key("Url");
          w.begin_object();
          w.member_string("url", d.url);
          w.end_object();
        } else if constexpr (std::is_same_v<T, FileData::Reference>) {
          w.key("Reference");
          w.begin_object();
          w.key("reference");
          w.begin_object();
          // std::map iterates in ascending key order, so these members come out sorted whatever
          // order they were inserted in.
          for (const auto& [k, v] : d.reference) w.member_string(k, v);
          w.end_object();
          w.end_object();
        } else {
          w.key("Text");
          w.begin_object();
          w.member_string("text", d.text);
          w.end_object();
        }
      },
      data.value);
  w.end_object();
}

void serialize_file_data(const FileData& data, std::string& out) {
  json::JsonWriter w(out);
  write_file_data(w, data);
}

// Matching indices come first, so the std::get on b below always finds the alternative x holds.
bool content_part_eq(const ContentPart& a, const ContentPart& b) {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& x) {
        const auto& y = std::get<std::decay_t<decltype(x)>>(b.value);
        return fields_eq(x, y) && opt_json_eq(x.provider_options, y.provider_options);
      },
      a.value);
}

// Comparison is by position, so the same parts in another order differ, and two empty lists are
// equal.
bool content_parts_eq(const std::vector<ContentPart>& a, const std::vector<ContentPart>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!content_part_eq(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace welko::core
