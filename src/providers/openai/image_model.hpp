#pragma once
// OpenAIImageModel: the ImageGenerator for the OpenAI image endpoints. Options without input files
// give a JSON POST to {base_url}/images/generations; options with `files` (even an empty list) a
// multipart POST to {base_url}/images/edits. Immutable once built; any number of calls may run at
// once from any thread. do_generate borrows the model and the options until it completes.

#include <string_view>
#include <vector>

#include "core/media_models.hpp"
#include "core/records/media_image.hpp"
#include "providers/openai/multipart_form.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers::openai {

class OpenAIImageModel final : public core::ImageGenerator {
 public:
  explicit OpenAIImageModel(OpenAIModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return state_.settings.provider; }
  std::string_view model_id() const override { return state_.model_id; }
  // Advisory; n is sent unchanged.
  std::optional<std::uint32_t> max_images_per_call() const override;
  // Errors: InvalidArgument for an input file that cannot be sent (a Url file, bad Base64, a
  // refused multipart text; nothing is sent), the request routine's errors unchanged, JsonParse
  // for a reply that is not JSON. A reply of the wrong shape is not an error.
  boost::asio::awaitable<core::Result<core::ImageResult>> do_generate(
      const core::ImageCallOptions& options) const override;

 private:
  OpenAIModelState state_;
};

// 1 for "dall-e-3" and unknown ids, 10 for "dall-e-2", "chatgpt-image-latest" and "gpt-image-*".
std::uint32_t openai_max_images_per_call(std::string_view model_id);
boost::json::object image_generation_body(std::string_view model_id,
                                          const core::ImageCallOptions& options);
// The edit form. `storage` receives the decoded file bytes the form borrows.
core::Result<MultipartBody> image_edit_form(std::string_view model_id,
                                            const core::ImageCallOptions& options,
                                            std::vector<std::string>& storage);
// Images, usage and provider metadata from a parsed reply.
void read_image_reply(const boost::json::value& reply, core::ImageResult& out);

}  // namespace welko::providers::openai
