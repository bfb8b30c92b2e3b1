#pragma once
// GoogleImageModel: the ImageGenerator over the Gemini API for two families picked by the model
// id: ids starting "gemini-" ask generateContent for image output, every other id is an Imagen
// model behind :predict. One call makes at most one request. Immutable once built; any number of
// calls may run at once from any thread.

#include <string_view>

#include "core/media_models.hpp"
#include "core/records/media_image.hpp"
#include "providers/google/google_settings.hpp"

namespace welko::providers::google {

// The Vertex AI client package named in the Imagen refusals of editing requests.
inline constexpr std::string_view kVertexClientPackage = "google-cloud-aiplatform";

class GoogleImageModel final : public core::ImageGenerator {
 public:
  explicit GoogleImageModel(GoogleModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return "google.generative-ai"; }
  std::string_view model_id() const override { return state_.model_id; }
  // Advisory: 10 for the Gemini family, 4 for Imagen; a call is never split.
  std::optional<std::uint32_t> max_images_per_call() const override;
  // Errors before any request: UnsupportedFunctionality (Gemini: a mask, n >= 2, a URL input
  // file; Imagen: input files, a mask), InvalidArgument (a model id with a "." or ".." segment).
  // Then the request routine's (ApiCall with error.message / error.status, Timeout, Aborted, ...)
  // and JsonParse for a reply that is not JSON. Retries are always the defaults (2 s, 2, x2).
  boost::asio::awaitable<core::Result<core::ImageResult>> do_generate(
      const core::ImageCallOptions& options) const override;

 private:
  GoogleModelState state_;
};

// The model from the settings and the id (copies of both).
GoogleImageModel google_image_model_new(const GoogleSettings& settings, std::string_view model_id);

// True for the Gemini family (the id begins with "gemini-", case-sensitive).
bool is_gemini_image_model(std::string_view model_id);

// One family's request before it is sent: the body, the path under the base URL, the warnings.
struct GoogleImageRequest {
  boost::json::object body;
  std::string path;  // "models/x:predict", "models/gemini-x:generateContent"
  std::vector<core::Warning> warnings;
};

// The Gemini and Imagen requests, refusals included (UnsupportedFunctionality, InvalidArgument).
core::Result<GoogleImageRequest> gemini_image_request(std::string_view model_id,
                                                      const core::ImageCallOptions& options);
core::Result<GoogleImageRequest> imagen_request(std::string_view model_id,
                                                const core::ImageCallOptions& options);

// The images, usage and provider metadata of a parsed reply of either family. An Imagen prediction
// that carries "raiFilteredReason" and no image appends an Other warning "filtered image: "
// followed by that reason.
void read_gemini_image_reply(const boost::json::value& reply, core::ImageResult& out);
void read_imagen_reply(const boost::json::value& reply, core::ImageResult& out);

}  // namespace welko::providers::google
