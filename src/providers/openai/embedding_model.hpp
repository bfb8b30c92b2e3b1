#pragma once
// OpenAIEmbeddingModel: the Embedder for POST {base_url}/embeddings. Immutable once built; any
// number of calls may run at once from any thread. do_embed borrows the model and the options
// until it completes.

#include <memory>
#include <string_view>

#include "core/media_models.hpp"
#include "core/records/media_embedding.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers::openai {

class OpenAIEmbeddingModel final : public core::Embedder {
 public:
  explicit OpenAIEmbeddingModel(OpenAIModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return state_.settings.provider; }
  std::string_view model_id() const override { return state_.model_id; }
  // Advisory: do_embed sends every value in one request.
  std::optional<std::uint32_t> max_embeddings_per_call() const override { return 2048; }
  bool supports_parallel_calls() const override { return true; }
  // Errors: the request routine's (ApiCall with error.message / error.type, Timeout, Aborted, ...)
  // and JsonParse for a reply that is not JSON. A reply of the wrong shape is not an error:
  // unusable entries are skipped.
  boost::asio::awaitable<core::Result<core::EmbeddingResult>> do_embed(
      const core::EmbeddingCallOptions& options) const override;

 private:
  OpenAIModelState state_;
};

// The request body: model, input, "encoding_format":"float", then "dimensions" and "user" from
// provider_options.openai when given in accepted form.
boost::json::object embedding_body(std::string_view model_id,
                                   const core::EmbeddingCallOptions& options);
// The result's embeddings and usage from a parsed reply (float arrays or Base64 of little-endian
// f32; entries that give no vector are skipped).
void read_embedding_reply(const boost::json::value& reply, core::EmbeddingResult& out);

}  // namespace welko::providers::openai
