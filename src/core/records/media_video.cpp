/*
 * Reads video generation options from JSON and writes video results as compact JSON. Input files
 * are a File/Url tagged union like the image records, except that a Url may carry an optional
 * media type. Frame images pair an image with a frame type whose tag index maps straight onto
 * VideoFrameType. Options are read with ReadMediaField so the required provider options map gets
 * its own reader. write_video writes each generated video as a one-key object naming its variant.
 */
#include "core/records/media_video.hpp"

#include "core/records/media_write.hpp"
#include "core/records/member_fields.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::StructDesc;
constexpr auto kOpt = json::Presence::Optional;

constexpr Field kFileFields[] = {{"media_type"}, {"data"}};
constexpr StructDesc kFile{"struct variant VideoFile::File",
                           "struct variant VideoFile::File with 2 elements", kFileFields};
// Unlike the image Url, media_type is optional here, so it may be left out beside url.
constexpr Field kUrlFields[] = {{"url"}, {"media_type", kOpt}};
constexpr StructDesc kUrl{"struct variant VideoFile::Url",
                          "struct variant VideoFile::Url with 2 elements", kUrlFields};
constexpr json::Variant kFileVariants[] = {{"File", json::Shape::Struct},
                                           {"Url", json::Shape::Struct}};
constexpr json::EnumDesc kVideoFile{kFileVariants};

// The order must match VideoFrameType's enumerators, because read casts the table index to the
// enum: "FirstFrame" gives 0, "LastFrame" gives 1.
constexpr json::Variant kFrameVariants[] = {{"FirstFrame"}, {"LastFrame"}};
constexpr json::EnumDesc kFrameType{kFrameVariants};

constexpr Field kFrameImageFields[] = {{"image"}, {"frame_type"}};
constexpr StructDesc kFrameImage{"struct VideoFrameImage", "struct VideoFrameImage with 2 elements",
                                 kFrameImageFields};

// As with images, n and provider_options are the only entries without kOpt; the 13 entries match
// the count in kOptions's text.
constexpr Field kOptionFields[] = {{"prompt", kOpt},         {"n"},
                                   {"aspect_ratio", kOpt},   {"resolution", kOpt},
                                   {"duration", kOpt},       {"fps", kOpt},
                                   {"seed", kOpt},           {"image", kOpt},
                                   {"frame_images", kOpt},   {"input_references", kOpt},
                                   {"generate_audio", kOpt}, {"provider_options"},
                                   {"headers", kOpt}};
constexpr StructDesc kOptions{"struct VideoCallOptions", "struct VideoCallOptions with 13 elements",
                              kOptionFields};

// Each branch writes an inner object with data or url plus media_type. The Binary branch writes
// data as a byte array, and the other two write strings.
void write_video(json::JsonWriter& w, const GeneratedVideo& v) {
  w.begin_object();
  if (const auto* u = std::get_if<GeneratedVideo::Url>(&v.value)) {
    w.key("Url");
    w.begin_object();
    w.member_string("url", u->url);
    w.member_string("media_type", u->media_type);
    w.end_object();
  } else if (const auto* b = std::get_if<GeneratedVideo::Base64>(&v.value)) {
    w.key("Base64");
    w.begin_object();
    w.member_string("data", b->data);
    w.member_string("media_type", b->media_type);
    w.end_object();
  } else {
    const auto& bin = std::get<GeneratedVideo::Binary>(v.value);
    w.key("Binary");
    w.begin_object();
    w.key("data");
    detail::write_byte_array(w, bin.data);
    w.member_string("media_type", bin.media_type);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

bool read(json::Reader& r, VideoFile& out) {
  using F = VideoFile;
  return read_either<F::File, F::Url>(
      r, kVideoFile, out,
      [](json::Reader& c, F::File& file) {
        return read_members<kFile, &F::File::media_type, &F::File::data>(c, file);
      },
      [](json::Reader& c, F::Url& url) {
        return read_members<kUrl, &F::Url::url, &F::Url::media_type>(c, url);
      });
}

bool read(json::Reader& r, VideoFrameType& out) {
  // Index into kFrameVariants, set by read_enum; out is assigned only after the read succeeds.
  std::size_t variant = 0;
  if (!json::read_enum(r, kFrameType, variant)) return false;
  out = static_cast<VideoFrameType>(variant);
  return true;
}

bool read(json::Reader& r, VideoFrameImage& out) {
  return read_members<kFrameImage, &VideoFrameImage::image, &VideoFrameImage::frame_type>(r, out);
}

bool read(json::Reader& r, VideoCallOptions& out) {
  using O = VideoCallOptions;
  return read_members<kOptions, &O::prompt, &O::n, &O::aspect_ratio, &O::resolution, &O::duration,
                      &O::fps, &O::seed, &O::image, &O::frame_images, &O::input_references,
                      &O::generate_audio, &O::provider_options, &O::headers>(r, out,
                                                                             ReadMediaField{});
}

Result<VideoCallOptions> read_video_call_options(std::string_view text) {
  return json::from_text<VideoCallOptions>(text);
}

std::string serialize_video_result(const VideoResult& result) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("videos");
  // Videos keep their vector order, and an empty list writes [].
  w.begin_array();
  for (const auto& v : result.videos) write_video(w, v);
  w.end_array();
  w.key("warnings");
  write_warnings(w, result.warnings);
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.key("response");
  // response is not optional here, so it is always written as an object, never as null.
  w.begin_object();
  detail::response_members(w, result.response);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace welko::core
