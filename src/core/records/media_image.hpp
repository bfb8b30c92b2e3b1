#pragma once
// Image records: ImageCallOptions (read) and ImageResult (written), with Size, AspectRatio,
// MediaData and ImageFile, which the video records share. Reader rules as in media_embedding.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/member_fields.hpp"
#include "core/records/record_types.hpp"
#include "core/records/tool_reader.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"

namespace welko::core {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AspectRatio {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Inline file content: {"Base64": text} (not checked) or {"Binary": [bytes]}.
struct MediaData {
  struct Base64 {
    std::string text;
  };
  struct Binary {
    Bytes bytes;
  };
  std::variant<Base64, Binary> value;
};

struct ImageFile {
  struct File {
    std::string media_type;
    MediaData data;
  };
  struct Url {
    std::string url;
  };
  std::variant<File, Url> value;
};

struct ImageCallOptions {
  std::optional<std::string> prompt;
  std::uint32_t n = 0;
  std::optional<Size> size;
  std::optional<AspectRatio> aspect_ratio;
  std::optional<std::uint64_t> seed;
  std::optional<std::vector<ImageFile>> files;
  std::optional<ImageFile> mask;
  ProviderOptionsMap provider_options;
  std::optional<HeaderMap> headers;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

struct GeneratedImages {
  struct Base64 {
    std::vector<std::string> images;
  };
  struct Binary {
    std::vector<Bytes> images;
  };
  std::variant<Base64, Binary> value;
};

struct ImageResponseInfo {
  std::optional<std::string> timestamp;
  std::optional<std::string> model_id;
  std::optional<HeaderMap> headers;
};

struct ImageUsage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<std::uint32_t> total_tokens;
};

struct ImageResult {
  GeneratedImages images;
  std::vector<Warning> warnings;
  std::optional<ProviderOptionsMap> provider_metadata;
  ImageResponseInfo response;
  std::optional<ImageUsage> usage;
};

bool read(json::Reader& r, Size& out);
bool read(json::Reader& r, AspectRatio& out);
bool read(json::Reader& r, MediaData& out);
bool read(json::Reader& r, ImageFile& out);
bool read(json::Reader& r, ImageCallOptions& out);

Result<ImageCallOptions> read_image_call_options(std::string_view text);

// "1024x1792" and "16:9".
std::string fmt_size(const Size& size);
std::string fmt_aspect_ratio(const AspectRatio& ratio);

std::string serialize_image_result(const ImageResult& result);

// The field reader of media records: provider options (required or optional) by their own reader.
struct ReadMediaField : ReadOptionsField {
  using ReadOptionsField::operator();
  bool operator()(json::Reader& r, ProviderOptionsMap& out) const {
    return read_provider_options_map(r, out);
  }
};

}  // namespace welko::core
