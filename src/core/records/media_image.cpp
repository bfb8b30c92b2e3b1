/*
 * Reads image call options from JSON, writes image results as compact JSON, and formats sizes and
 * aspect ratios as text. Size and AspectRatio share one two-field table. MediaData and ImageFile
 * are tagged unions read by read_either: MediaData uses newtype variants, whose content is the
 * value itself, and ImageFile uses struct variants. ImageCallOptions is read with ReadMediaField,
 * which adds a reader for the required provider options map.
 */
#include "core/records/media_image.hpp"

#include "core/records/media_write.hpp"
#include "core/records/member_fields.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::StructDesc;
constexpr auto kOpt = json::Presence::Optional;

constexpr Field kWidthHeight[] = {{"width"}, {"height"}};
// Same fields as kAspect; only the struct name shown in error texts differs.
constexpr StructDesc kSize{"struct Size", "struct Size with 2 elements", kWidthHeight};
constexpr StructDesc kAspect{"struct AspectRatio", "struct AspectRatio with 2 elements",
                             kWidthHeight};

// Newtype shape: the tag maps straight to a value, as {"Base64":"..."}, rather than to an object
// with named members.
constexpr json::Variant kMediaVariants[] = {{"Base64", json::Shape::Newtype},
                                            {"Binary", json::Shape::Newtype}};
constexpr json::EnumDesc kMediaData{kMediaVariants};

constexpr Field kFileFields[] = {{"media_type"}, {"data"}};
constexpr StructDesc kFile{"struct variant ImageFile::File",
                           "struct variant ImageFile::File with 2 elements", kFileFields};
constexpr Field kUrlFields[] = {{"url"}};
constexpr StructDesc kUrl{"struct variant ImageFile::Url",
                          "struct variant ImageFile::Url with 1 element", kUrlFields};
constexpr json::Variant kImageFileVariants[] = {{"File", json::Shape::Struct},
                                                {"Url", json::Shape::Struct}};
constexpr json::EnumDesc kImageFile{kImageFileVariants};

// n and provider_options carry no kOpt mark, matching the two members of ImageCallOptions that are
// not std::optional.
constexpr Field kOptionFields[] = {
    {"prompt", kOpt}, {"n"},          {"size", kOpt},       {"aspect_ratio", kOpt}, {"seed", kOpt},
    {"files", kOpt},  {"mask", kOpt}, {"provider_options"}, {"headers", kOpt}};
constexpr StructDesc kOptions{"struct ImageCallOptions", "struct ImageCallOptions with 9 elements",
                              kOptionFields};

}  // namespace

bool read(json::Reader& r, Size& out) {
  // Read into a local and copy it only on success, so a failed read leaves out unchanged.
  Size s;
  if (!read_members<kSize, &Size::width, &Size::height>(r, s)) return false;
  out = s;
  return true;
}

bool read(json::Reader& r, AspectRatio& out) {
  AspectRatio s;
  if (!read_members<kAspect, &AspectRatio::width, &AspectRatio::height>(r, s)) return false;
  out = s;
  return true;
}

// Lambda order follows the tag order of kMediaVariants: Base64 first, then Binary.
bool read(json::Reader& r, MediaData& out) {
  return read_either<MediaData::Base64, MediaData::Binary>(
      r, kMediaData, out, [](json::Reader& c, auto& b64) { return c.read_string(b64.text); },
      [](json::Reader& c, auto& bin) { return json::read(c, bin.bytes); });
}

bool read(json::Reader& r, ImageFile& out) {
  using F = ImageFile;
  return read_either<F::File, F::Url>(
      r, kImageFile, out,
      [](json::Reader& c, F::File& file) {
        return read_members<kFile, &F::File::media_type, &F::File::data>(c, file);
      },
      [](json::Reader& c, F::Url& url) { return read_members<kUrl, &F::Url::url>(c, url); });
}

bool read(json::Reader& r, ImageCallOptions& out) {
  using O = ImageCallOptions;
  return read_members<kOptions, &O::prompt, &O::n, &O::size, &O::aspect_ratio, &O::seed, &O::files,
                      &O::mask, &O::provider_options, &O::headers>(r, out, ReadMediaField{});
}

Result<ImageCallOptions> read_image_call_options(std::string_view text) {
  return json::from_text<ImageCallOptions>(text);
}

// Example: width 640 and height 480 give "640x480"; the numbers are written as plain decimals with
// no padding.
std::string fmt_size(const Size& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string fmt_aspect_ratio(const AspectRatio& ratio) {
  return std::to_string(ratio.width) + ":" + std::to_string(ratio.height);
}

// images is an object with one key naming the variant held. The else branch handles Binary, the
// only other alternative, and writes each image as a byte array. response is always an object,
// while usage and each of its counts may be null.
std::string serialize_image_result(const ImageResult& result) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("images");
  w.begin_object();
  if (const auto* b64 = std::get_if<GeneratedImages::Base64>(&result.images.value)) {
    w.key("Base64");
    w.begin_array();
    for (const auto& s : b64->images) w.string(s);
    w.end_array();
  } else {
    w.key("Binary");
    w.begin_array();
    for (const auto& b : std::get<GeneratedImages::Binary>(result.images.value).images) {
      detail::write_byte_array(w, b);
    }
    w.end_array();
  }
  w.end_object();
  w.key("warnings");
  write_warnings(w, result.warnings);
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.key("response");
  w.begin_object();
  detail::response_members(w, result.response);
  w.end_object();
  w.key("usage");
  if (result.usage) {
    w.begin_object();
    detail::member_or_null(w, "input_tokens", result.usage->input_tokens);
    detail::member_or_null(w, "output_tokens", result.usage->output_tokens);
    detail::member_or_null(w, "total_tokens", result.usage->total_tokens);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

}  // namespace welko::core
