#include "core/records/content_part_reader.hpp"

#include <boost/json/value.hpp>

namespace welko::core {

namespace {

using json::Field;
using json::Presence;
using json::StructDesc;

constexpr Presence kDef = Presence::Default;

constexpr std::string_view kTags[] = {"text",        "image",     "file",
                                      "file_base64", "file_url",  "file_reference",
                                      "reasoning",   "tool_call", "tool_result"};
constexpr json::TaggedDesc kContentPart{"type", "internally tagged enum ContentPart", kTags};

constexpr Field kTextFields[] = {{"text"}, {"provider_options", kDef}};
constexpr StructDesc kText{"struct variant ContentPart::Text",
                           "struct variant ContentPart::Text with 2 elements", kTextFields};
constexpr Field kImageFields[] = {{"image"}, {"media_type"}, {"provider_options", kDef}};
constexpr StructDesc kImage{"struct variant ContentPart::Image",
                            "struct variant ContentPart::Image with 3 elements", kImageFields};
constexpr Field kFileFields[] = {
    {"data"}, {"media_type"}, {"filename", kDef}, {"provider_options", kDef}};
constexpr StructDesc kFile{"struct variant ContentPart::File",
                           "struct variant ContentPart::File with 4 elements", kFileFields};
constexpr StructDesc kFileBase64{"struct variant ContentPart::FileBase64",
                                 "struct variant ContentPart::FileBase64 with 4 elements",
                                 kFileFields};
constexpr Field kFileUrlFields[] = {{"url"}, {"media_type"}, {"provider_options", kDef}};
constexpr StructDesc kFileUrl{"struct variant ContentPart::FileUrl",
                              "struct variant ContentPart::FileUrl with 3 elements",
                              kFileUrlFields};
constexpr Field kFileReferenceFields[] = {
    {"media_type"}, {"reference"}, {"filename", kDef}, {"provider_options", kDef}};
constexpr StructDesc kFileReference{"struct variant ContentPart::FileReference",
                                    "struct variant ContentPart::FileReference with 4 elements",
                                    kFileReferenceFields};
// The array form must carry the signature (null for none), though the object form may omit it.
constexpr Field kReasoningFields[] = {
    {"text"}, {"signature", Presence::Optional}, {"provider_options", kDef}};
constexpr StructDesc kReasoning{"struct variant ContentPart::Reasoning",
                                "struct variant ContentPart::Reasoning with 3 elements",
                                kReasoningFields};
constexpr Field kToolCallFields[] = {{"tool_call_id"},
                                     {"tool_name"},
                                     {"input"},
                                     {"thought_signature", kDef},
                                     {"provider_options", kDef}};
constexpr StructDesc kToolCall{"struct variant ContentPart::ToolCall",
                               "struct variant ContentPart::ToolCall with 5 elements",
                               kToolCallFields};
constexpr Field kToolResultFields[] = {
    {"tool_call_id"},          {"result", Presence::Required, "output"},
    {"tool_name", kDef},       {"is_error", kDef},
    {"preliminary", kDef},     {"dynamic", kDef},
    {"provider_options", kDef}};
constexpr StructDesc kToolResult{"struct variant ContentPart::ToolResult",
                                 "struct variant ContentPart::ToolResult with 7 elements",
                                 kToolResultFields};

// Reads the variant's fields into a local and moves it out only on success.
template <class T, class F>
bool read_variant(json::Reader& r, const StructDesc& desc, ContentPart& out, F field) {
  T v;
  if (!json::read_struct(r, desc, [&](json::Reader& f, std::size_t i) { return field(f, v, i); })) {
    return false;
  }
  out.value = std::move(v);
  return true;
}

bool read_content(json::Reader& r, std::size_t tag, ContentPart& out) {
  using json::read;
  using CP = ContentPart;
  switch (tag) {
    case 0:
      return read_variant<CP::Text>(r, kText, out, [](json::Reader& f, CP::Text& v, std::size_t i) {
        return i == 0 ? read(f, v.text) : read(f, v.provider_options);
      });
    case 1:
      return read_variant<CP::Image>(r, kImage, out,
                                     [](json::Reader& f, CP::Image& v, std::size_t i) {
                                       switch (i) {
                                         case 0:
                                           return read(f, v.image);
                                         case 1:
                                           return read(f, v.media_type);
                                         default:
                                           return read(f, v.provider_options);
                                       }
                                     });
    case 2:
      return read_variant<CP::File>(r, kFile, out, [](json::Reader& f, CP::File& v, std::size_t i) {
        switch (i) {
          case 0:
            return read(f, v.data);
          case 1:
            return read(f, v.media_type);
          case 2:
            return read(f, v.filename);
          default:
            return read(f, v.provider_options);
        }
      });
    case 3:
      return read_variant<CP::FileBase64>(r, kFileBase64, out,
                                          [](json::Reader& f, CP::FileBase64& v, std::size_t i) {
                                            switch (i) {
                                              case 0:
                                                return read(f, v.data);
                                              case 1:
                                                return read(f, v.media_type);
                                              case 2:
                                                return read(f, v.filename);
                                              default:
                                                return read(f, v.provider_options);
                                            }
                                          });
    case 4:
      return read_variant<CP::FileUrl>(r, kFileUrl, out,
                                       [](json::Reader& f, CP::FileUrl& v, std::size_t i) {
                                         switch (i) {
                                           case 0:
                                             return read(f, v.url);
                                           case 1:
                                             return read(f, v.media_type);
                                           default:
                                             return read(f, v.provider_options);
                                         }
                                       });
    case 5:
      return read_variant<CP::FileReference>(
          r, kFileReference, out, [](json::Reader& f, CP::FileReference& v, std::size_t i) {
            switch (i) {
              case 0:
                return read(f, v.media_type);
              case 1:
                return read(f, v.reference);
              case 2:
                return read(f, v.filename);
              default:
                return read(f, v.provider_options);
            }
          });
    case 6:
      return read_variant<CP::Reasoning>(r, kReasoning, out,
                                         [](json::Reader& f, CP::Reasoning& v, std::size_t i) {
                                           switch (i) {
                                             case 0:
                                               return read(f, v.text);
                                             case 1:
                                               return read(f, v.signature);
                                             default:
                                               return read(f, v.provider_options);
                                           }
                                         });
    case 7:
      return read_variant<CP::ToolCall>(r, kToolCall, out,
                                        [](json::Reader& f, CP::ToolCall& v, std::size_t i) {
                                          switch (i) {
                                            case 0:
                                              return read(f, v.tool_call_id);
                                            case 1:
                                              return read(f, v.tool_name);
                                            case 2:
                                              return read(f, v.input);
                                            case 3:
                                              return read(f, v.thought_signature);
                                            default:
                                              return read(f, v.provider_options);
                                          }
                                        });
    default:
      return read_variant<CP::ToolResult>(r, kToolResult, out,
                                          [](json::Reader& f, CP::ToolResult& v, std::size_t i) {
                                            switch (i) {
                                              case 0:
                                                return read(f, v.tool_call_id);
                                              case 1:
                                                return read(f, v.result);
                                              case 2:
                                                return read(f, v.tool_name);
                                              case 3:
                                                return read(f, v.is_error);
                                              case 4:
                                                return read(f, v.preliminary);
                                              case 5:
                                                return read(f, v.dynamic);
                                              default:
                                                return read(f, v.provider_options);
                                            }
                                          });
  }
}

}  // namespace

bool read(json::Reader& r, ContentPart& out) {
  return json::read_tagged(
      r, kContentPart, [&](json::Reader& c, std::size_t tag) { return read_content(c, tag, out); });
}

Result<ContentPart> deserialize_content_part(std::string_view text) {
  return json::from_text<ContentPart>(text);
}

}  // namespace welko::core
