#pragma once
// GoogleEmbeddingModel: the Embedder over the Gemini API. One value goes to
// {base}/models/{id}:embedContent, any other number (none included) to :batchEmbedContents.
// Immutable once built; any number of calls may run at once from any thread. do_embed borrows the
// model and the options until it completes.

#include <string_view>

#include "core/media_models.hpp"
#include "core/records/media_embedding.hpp"
#include "providers/google/google_settings.hpp"

namespace welko::providers::google {

class GoogleEmbeddingModel final : public core::Embedder {
 public:
  explicit GoogleEmbeddingModel(GoogleModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return "google.generative-ai"; }
  std::string_view model_id() const override { return state_.model_id; }
  // Advisory: do_embed sends every value in one request and never splits a list.
  std::optional<std::uint32_t> max_embeddings_per_call() const override { return 100; }
  bool supports_parallel_calls() const override { return true; }
  // Errors: InvalidArgument for a model id with a "." or ".." path segment (nothing sent); the
  // request routine's (ApiCall with error.message / error.status, Timeout, Aborted, ...); JsonParse
  // for a reply that is not JSON. A reply of the wrong shape is no error. Retries are always the
  // defaults (2 s, 2 retries, x2). Usage is always absent.
  boost::asio::awaitable<core::Result<core::EmbeddingResult>> do_embed(
      const core::EmbeddingCallOptions& options) const override;

 private:
  GoogleModelState state_;
};

// The body of either form. Single (one value): "model":"models/{id}", "content":{"parts":[{text}]},
// then "outputDimensionality" and "taskType" from provider_options.google when given in accepted
// form. Batch: {"requests":[...]} with one such request per value, each "content" holding
// "role":"user" before "parts".
boost::json::object google_embedding_body(std::string_view model_id,
                                          const core::EmbeddingCallOptions& options);

// The vectors of a parsed reply: the single form always gives one (embedding.values), the batch
// form one per entry of "embeddings"; numbers kept, other elements left out.
void read_google_embedding_reply(const boost::json::value& reply, bool single,
                                 core::EmbeddingResult& out);

}  // namespace welko::providers::google
