#include "providers/google/image_model.hpp"

#include <iterator>

#include "core/json/json_reader.hpp"
#include "core/text/base64.hpp"
#include "providers/google/gemini_call.hpp"
#include "providers/google/media_request.hpp"
#include "providers/media_options.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::google {

namespace {

const char* const kSizeDetails =
    "This model does not support the `size` option. Use `aspectRatio` "
    "instead.";
constexpr std::string_view kFilteredImage = "filtered image: ";

std::optional<std::uint32_t> low_u32(const boost::json::object& o, std::string_view key) {
  if (auto v = json_non_negative_integer(o.if_contains(key))) return static_cast<std::uint32_t>(*v);
  return std::nullopt;
}

// The base64 text of a file's data: Base64 as given, Binary encoded.
std::string file_base64(const core::MediaData& data) {
  if (const auto* b64 = std::get_if<core::MediaData::Base64>(&data.value)) return b64->text;
  const auto& bytes = std::get<core::MediaData::Binary>(data.value).bytes;
  return core::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

bool is_gemini_image_model(std::string_view model_id) { return model_id.starts_with("gemini-"); }

std::optional<std::uint32_t> GoogleImageModel::max_images_per_call() const {
  return is_gemini_image_model(state_.model_id) ? 10u : 4u;
}

GoogleImageModel google_image_model_new(const GoogleSettings& settings, std::string_view model_id) {
  return GoogleImageModel(google_model_state_new(settings, model_id));
}

core::Result<GoogleImageRequest> gemini_image_request(std::string_view model_id,
                                                      const core::ImageCallOptions& options) {
  if (options.mask) {
    return core::CoreError::unsupported_functionality(
        "Gemini image models do not support mask-based image editing.");
  }
  if (options.n >= 2) {
    return core::CoreError::unsupported_functionality(
        "Gemini image models do not support generating a set number of images per call. Use n=1 "
        "or omit the n parameter.");
  }
  GoogleImageRequest out;
  if (options.size) out.warnings.push_back(core::Warning::unsupported("size", kSizeDetails));

  boost::json::array parts;
  if (options.prompt) {
    boost::json::object text;
    text["text"] = *options.prompt;
    parts.emplace_back(std::move(text));
  }
  if (options.files) {
    for (const auto& file : *options.files) {
      if (const auto* url = std::get_if<core::ImageFile::Url>(&file.value)) {
        return core::CoreError::unsupported_functionality(
            "URL-based input images with media type \"image/*\" are not passed as inline bytes. "
            "URL: " +
            url->url);
      }
      const auto& f = std::get<core::ImageFile::File>(file.value);
      boost::json::object inline_data;
      inline_data["mimeType"] = f.media_type;
      inline_data["data"] = file_base64(f.data);
      boost::json::object part;
      part["inlineData"] = std::move(inline_data);
      parts.emplace_back(std::move(part));
    }
  }
  auto path = gemini_model_path(model_id);
  if (!path.ok()) return std::move(path).error();
  out.path = std::move(*path) + ":generateContent";

  boost::json::object message;
  message["role"] = "user";
  message["parts"] = std::move(parts);
  out.body["contents"] = boost::json::array{std::move(message)};

  boost::json::object config;
  config["responseModalities"] = boost::json::array{"IMAGE"};
  if (options.aspect_ratio) {
    boost::json::object image_config;
    image_config["aspectRatio"] = core::fmt_aspect_ratio(*options.aspect_ratio);
    config["imageConfig"] = std::move(image_config);
  }
  if (options.seed) config["seed"] = *options.seed;
  const auto* google = media_provider_options(options.provider_options, "google");
  const boost::json::value* search = nullptr;
  if (google != nullptr) {
    search = google->if_contains("googleSearch");
    for (const auto& [key, value] : *google) {
      if (key == "aspectRatio" || key == "googleSearch" || key == "personGeneration") continue;
      // A key already placed (say "seed") keeps its place and takes the option's value.
      config[key] = value;
    }
  }
  out.body["generationConfig"] = std::move(config);
  if (search != nullptr) {
    boost::json::object tool;
    tool["googleSearch"] = *search;
    out.body["tools"] = boost::json::array{std::move(tool)};
  }
  return out;
}

core::Result<GoogleImageRequest> imagen_request(std::string_view model_id,
                                                const core::ImageCallOptions& options) {
  const std::string vertex(kVertexClientPackage);
  if (options.files && !options.files->empty()) {
    return core::CoreError::unsupported_functionality(
        "Google Gemini API does not support image editing with Imagen models. Use Google Vertex "
        "AI (" +
        vertex + ") for image editing capabilities.");
  }
  if (options.mask) {
    return core::CoreError::unsupported_functionality(
        "Google Gemini API does not support image editing with masks. Use Google Vertex AI (" +
        vertex + ") for image editing capabilities.");
  }
  GoogleImageRequest out;
  const auto* google = media_provider_options(options.provider_options, "google");
  if (options.size) out.warnings.push_back(core::Warning::unsupported("size", kSizeDetails));
  if (options.seed) {
    out.warnings.push_back(core::Warning::unsupported(
        "seed", "This model does not support the `seed` option through this provider."));
  }
  if (google != nullptr && google->contains("googleSearch")) {
    out.warnings.push_back(core::Warning::unsupported(
        "googleSearch", "Google Search grounding is only supported on Gemini image models."));
  }
  auto path = google_models_path(model_id);
  if (!path.ok()) return std::move(path).error();
  out.path = std::move(*path) + ":predict";

  boost::json::object instance;
  if (options.prompt) {
    instance["prompt"] = *options.prompt;
  } else {
    instance["prompt"] = nullptr;
  }
  boost::json::object parameters;
  parameters["sampleCount"] = options.n;
  if (options.aspect_ratio) {
    parameters["aspectRatio"] = core::fmt_aspect_ratio(*options.aspect_ratio);
  }
  if (google != nullptr) {
    if (const auto* p = google->if_contains("personGeneration"); p && p->is_string()) {
      parameters["personGeneration"] = p->get_string();
    }
  }
  out.body["instances"] = boost::json::array{std::move(instance)};
  out.body["parameters"] = std::move(parameters);
  return out;
}

void read_gemini_image_reply(const boost::json::value& reply, core::ImageResult& out) {
  std::vector<std::string> images;
  const boost::json::value* grounding = nullptr;
  const auto* obj = reply.if_object();
  const auto* candidates = obj ? obj->if_contains("candidates") : nullptr;
  if (candidates != nullptr && candidates->is_array()) {
    for (const auto& candidate : candidates->get_array()) {
      const auto* c = candidate.if_object();
      if (c == nullptr) continue;
      if (const auto* g = c->if_contains("groundingMetadata")) grounding = g;
      const auto* content = c->if_contains("content");
      const auto* parts =
          content && content->is_object() ? content->get_object().if_contains("parts") : nullptr;
      if (parts == nullptr || !parts->is_array()) continue;
      for (const auto& part : parts->get_array()) {
        const auto* p = part.if_object();
        const auto* inline_data = p ? p->if_contains("inlineData") : nullptr;
        const auto* d = inline_data ? inline_data->if_object() : nullptr;
        if (d == nullptr) continue;
        const auto* mime = d->if_contains("mimeType");
        const auto* data = d->if_contains("data");
        if (mime && mime->is_string() && mime->get_string().starts_with("image/") && data &&
            data->is_string()) {
          images.emplace_back(data->get_string());
        }
      }
    }
  }
  if (const auto* meta = obj ? obj->if_contains("usageMetadata") : nullptr) {
    core::ImageUsage usage;
    if (const auto* m = meta->if_object()) {
      usage.input_tokens = low_u32(*m, "promptTokenCount");
      usage.output_tokens = low_u32(*m, "candidatesTokenCount");
      usage.total_tokens = low_u32(*m, "totalTokenCount");
    }
    if (!usage.total_tokens) {
      // Saturating: the record keeps u32 sums.
      const std::uint64_t sum =
          std::uint64_t{usage.input_tokens.value_or(0)} + usage.output_tokens.value_or(0);
      usage.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
    }
    out.usage = usage;
  }
  boost::json::object google;
  boost::json::array list;
  list.resize(images.size(), boost::json::object());
  google["images"] = std::move(list);
  if (grounding != nullptr) google["groundingMetadata"] = *grounding;
  core::ProviderOptionsMap metadata;
  metadata["google"] = std::move(google);
  out.provider_metadata = std::move(metadata);
  out.images.value = core::GeneratedImages::Base64{std::move(images)};
}

void read_imagen_reply(const boost::json::value& reply, core::ImageResult& out) {
  std::vector<std::string> images;
  std::size_t entries = 0;
  const auto* obj = reply.if_object();
  const auto* predictions = obj ? obj->if_contains("predictions") : nullptr;
  if (predictions != nullptr && predictions->is_array()) {
    entries = predictions->get_array().size();
    for (const auto& p : predictions->get_array()) {
      const auto* po = p.if_object();
      const auto* bytes = po ? po->if_contains("bytesBase64Encoded") : nullptr;
      if (bytes != nullptr && bytes->is_string()) {
        images.emplace_back(bytes->get_string());
        continue;
      }
      // An image the service's safety filter withheld comes as a prediction with its reason in
      // place of the bytes. Dropping it silently would leave the caller with fewer images than
      // asked for and no idea why; nothing unsupported was asked, so the warning is "Other".
      const auto* filtered = po ? po->if_contains("raiFilteredReason") : nullptr;
      if (filtered != nullptr && filtered->is_string()) {
        out.warnings.push_back(core::Warning::Other{std::string(kFilteredImage) +
                                                    std::string(filtered->get_string())});
      }
    }
  }
  boost::json::object google;
  boost::json::array list;
  list.resize(entries, boost::json::object());
  google["images"] = std::move(list);
  core::ProviderOptionsMap metadata;
  metadata["google"] = std::move(google);
  out.provider_metadata = std::move(metadata);
  out.images.value = core::GeneratedImages::Base64{std::move(images)};
}

boost::asio::awaitable<core::Result<core::ImageResult>> GoogleImageModel::do_generate(
    const core::ImageCallOptions& options) const {
  const bool gemini = is_gemini_image_model(state_.model_id);
  auto built = gemini ? gemini_image_request(state_.model_id, options)
                      : imagen_request(state_.model_id, options);
  if (!built.ok()) co_return std::move(built).error();
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url = state_.base_url + "/" + built->path;
  request.headers = gemini_headers(state_.api_key, options.headers);
  request.body = transport::JsonBody{std::move(built->body)};
  request.abort = options.abort_signal;
  auto response = co_await transport::send_json(std::move(request), transport::RetryConfig{},
                                                transport::kGoogleErrorPaths);
  if (!response.ok()) co_return std::move(response).error();
  auto parsed = core::json::parse_value(response->body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  core::ImageResult result;
  if (gemini) {
    read_gemini_image_reply(*parsed, result);
  } else {
    read_imagen_reply(*parsed, result);
  }
  // The request's warnings first, then those the reply gave.
  result.warnings.insert(result.warnings.begin(), std::make_move_iterator(built->warnings.begin()),
                         std::make_move_iterator(built->warnings.end()));
  result.response.timestamp = media_timestamp_now();
  result.response.model_id = state_.model_id;
  result.response.headers = std::move(response->headers);
  co_return result;
}

}  // namespace welko::providers::google
