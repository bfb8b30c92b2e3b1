#pragma once
// OpenAIFiles: the FileUploader for POST {base_url}/files (one multipart form: purpose, the
// optional expiry, the file). Immutable once built; any number of uploads may run at once from
// any thread. do_upload borrows the uploader and the options until it completes.

#include <string_view>
#include <vector>

#include "core/media_models.hpp"
#include "core/records/media_upload_search.hpp"
#include "providers/openai/multipart_form.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers::openai {

class OpenAIFiles final : public core::FileUploader {
 public:
  explicit OpenAIFiles(OpenAIFilesState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return "openai.files"; }
  // Errors: InvalidArgument for undecodable Base64 or a refused multipart text (nothing is
  // sent), the request routine's errors unchanged, JsonParse / InvalidResponseData for a reply
  // that does not read (no "id", a member of the wrong type).
  boost::asio::awaitable<core::Result<core::UploadFileResult>> do_upload(
      const core::UploadFileCallOptions& options) const override;

 private:
  OpenAIFilesState state_;
};

// The upload form over `bytes` (borrowed until the body is built).
core::Result<MultipartBody> upload_form(const core::UploadFileCallOptions& options,
                                        std::string_view bytes);
// The result from a 2xx reply body.
core::Result<core::UploadFileResult> read_upload_reply(std::string_view body,
                                                       const core::UploadFileCallOptions& options);

}  // namespace welko::providers::openai
