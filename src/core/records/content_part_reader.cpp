/*
 * Reads a ContentPart from JSON through tables. kContentPart names the tag key and the accepted
 * tags, and each alternative has a field table (a StructDesc) and a reader built from member
 * pointers listed in that same field order. read passes the tag index given to its callback into
 * kVariantReaders, whose order follows kTags and ContentPart::Variant. Each variant reader fills a
 * local and moves it into the output only on success. deserialize_content_part runs the same read
 * over a whole text.
 */
#include "core/records/content_part_reader.hpp"

#include <boost/json/value.hpp>
#include <iterator>

#include "core/records/member_fields.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::Presence;
using json::StructDesc;

// A shorthand for Presence::Default, marked on every optional member in the tables below.
constexpr Presence kDef = Presence::Default;

// The order must match ContentPart::Variant and kVariantReaders, and also the tag table the writer
// uses, so all of them change together.
constexpr std::string_view kTags[] = {"text",        "image",     "file",
                                      "file_base64", "file_url",  "file_reference",
                                      "reasoning",   "tool_call", "tool_result"};
// "type" is the key that carries the tag; the second string is the expectation named in error
// texts.
constexpr json::TaggedDesc kContentPart{"type", "internally tagged enum ContentPart", kTags};

// Each name is listed in member order. The second StructDesc string, with its element count, is
// the expectation given when an array form has the wrong length.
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
// FileBase64 reuses kFileFields because its names and presence match File's; only its descriptions
// differ.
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
// "output" is read as another name for result; the writer always uses "result".
constexpr Field kToolResultFields[] = {
    {"tool_call_id"},          {"result", Presence::Required, "output"},
    {"tool_name", kDef},       {"is_error", kDef},
    {"preliminary", kDef},     {"dynamic", kDef},
    {"provider_options", kDef}};
constexpr StructDesc kToolResult{"struct variant ContentPart::ToolResult",
                                 "struct variant ContentPart::ToolResult with 7 elements",
                                 kToolResultFields};

// Reads a variant's fields into a local and moves it out only on success.
template <class T, const StructDesc& Desc, auto... Members>
bool read_variant(json::Reader& r, ContentPart& out) {
  // The member pointers must follow Desc's field order. On failure the local is dropped and out
  // keeps its previous value.
  T v;
  if (!read_members<Desc, Members...>(r, v)) return false;
  out.value = std::move(v);
  return true;
}

using CP = ContentPart;

// One reader per tag, in the order of kTags.
constexpr bool (*kVariantReaders[])(json::Reader&, ContentPart&) = {
    read_variant<CP::Text, kText, &CP::Text::text, &CP::Text::provider_options>,
    read_variant<CP::Image, kImage, &CP::Image::image, &CP::Image::media_type,
                 &CP::Image::provider_options>,
    read_variant<CP::File, kFile, &CP::File::data, &CP::File::media_type, &CP::File::filename,
                 &CP::File::provider_options>,
    read_variant<CP::FileBase64, kFileBase64, &CP::FileBase64::data, &CP::FileBase64::media_type,
                 &CP::FileBase64::filename, &CP::FileBase64::provider_options>,
    read_variant<CP::FileUrl, kFileUrl, &CP::FileUrl::url, &CP::FileUrl::media_type,
                 &CP::FileUrl::provider_options>,
    read_variant<CP::FileReference, kFileReference, &CP::FileReference::media_type,
                 &CP::FileReference::reference, &CP::FileReference::filename,
                 &CP::FileReference::provider_options>,
    read_variant<CP::Reasoning, kReasoning, &CP::Reasoning::text, &CP::Reasoning::signature,
                 &CP::Reasoning::provider_options>,
    read_variant<CP::ToolCall, kToolCall, &CP::ToolCall::tool_call_id, &CP::ToolCall::tool_name,
                 &CP::ToolCall::input, &CP::ToolCall::thought_signature,
                 &CP::ToolCall::provider_options>,
    read_variant<CP::ToolResult, kToolResult, &CP::ToolResult::tool_call_id,
                 &CP::ToolResult::result, &CP::ToolResult::tool_name, &CP::ToolResult::is_error,
                 &CP::ToolResult::preliminary, &CP::ToolResult::dynamic,
                 &CP::ToolResult::provider_options>,
};
// A tag without a reader would index past the end of this table, so a mismatch stops the build
// instead.
static_assert(std::size(kVariantReaders) == std::size(kTags));

}  // namespace

// The tag index picks the reader, so a "tool_call" tag at index 7 runs the ToolCall reader on the
// same reader.
bool read(json::Reader& r, ContentPart& out) {
  return json::read_tagged(r, kContentPart, [&](json::Reader& c, std::size_t tag) {
    return kVariantReaders[tag](c, out);
  });
}

Result<ContentPart> deserialize_content_part(std::string_view text) {
  return json::from_text<ContentPart>(text);
}

}  // namespace welko::core
