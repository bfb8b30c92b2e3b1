/*
 * Declares the inputs and outputs of a video generation call, the readers for the inputs and the
 * writer for the result. A VideoFile is either inline data with a required media type, or a URL
 * whose media type may be absent. The options build on it in three ways: one start image, frame
 * images each marked as first or last frame, and reference files. A GeneratedVideo is a URL,
 * base64 text or raw bytes, each with a media type. VideoResult gathers these with warnings,
 * provider metadata and response details.
 */
#pragma once
// Video records: VideoCallOptions (read) and VideoResult (written). Shares Size, AspectRatio and
// MediaData with the image records; reader rules as in media_embedding.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/media_image.hpp"

namespace welko::core {

// Holds exactly one alternative; a default-constructed VideoFile holds File.
struct VideoFile {
  struct File {
    std::string media_type;
    MediaData data;
  };
  struct Url {
    std::string url;
    std::optional<std::string> media_type;
  };
  std::variant<File, Url> value;
};

enum class VideoFrameType : std::uint8_t { FirstFrame, LastFrame };

struct VideoFrameImage {
  VideoFile image;
  VideoFrameType frame_type = VideoFrameType::FirstFrame;
};

struct VideoCallOptions {
  std::optional<std::string> prompt;
  std::uint32_t n = 0;
  std::optional<AspectRatio> aspect_ratio;
  std::optional<Size> resolution;
  std::optional<std::uint32_t> duration;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint64_t> seed;
  std::optional<VideoFile> image;
  std::optional<std::vector<VideoFrameImage>> frame_images;
  std::optional<std::vector<VideoFile>> input_references;
  std::optional<bool> generate_audio;
  ProviderOptionsMap provider_options;
  std::optional<HeaderMap> headers;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

struct GeneratedVideo {
  struct Url {
    std::string url;
    std::string media_type;
  };
  struct Base64 {
    std::string data;
    std::string media_type;
  };
  struct Binary {
    Bytes data;
    std::string media_type;
  };
  std::variant<Url, Base64, Binary> value;
};

struct VideoResponseInfo {
  std::optional<std::string> timestamp;
  std::optional<std::string> model_id;
  std::optional<HeaderMap> headers;
};

struct VideoResult {
  std::vector<GeneratedVideo> videos;
  std::vector<Warning> warnings;
  std::optional<ProviderOptionsMap> provider_metadata;
  VideoResponseInfo response;
};

// Member readers in the bool-returning form the other record readers use, so recordings can embed
// these records.
bool read(json::Reader& r, VideoFile& out);
bool read(json::Reader& r, VideoFrameType& out);
bool read(json::Reader& r, VideoFrameImage& out);
bool read(json::Reader& r, VideoCallOptions& out);

Result<VideoCallOptions> read_video_call_options(std::string_view text);
std::string serialize_video_result(const VideoResult& result);

}  // namespace welko::core
