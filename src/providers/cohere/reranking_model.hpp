#pragma once
// CohereRerankingModel: the Reranker for POST {base_url}/rerank (Cohere v2). One call is one
// request; the ranking is the reply's, in its order, unchecked against the documents. Immutable
// once built; any number of calls may run at once from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/media_models.hpp"
#include "core/records/media_embedding.hpp"
#include "providers/cohere/cohere_settings.hpp"

namespace welko::providers::cohere {

class CohereRerankingModel final : public core::Reranker {
 public:
  explicit CohereRerankingModel(CohereModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return "cohere"; }
  std::string_view model_id() const override { return state_.model_id; }
  // Errors: the request routine's (ApiCall with error.message / error.type, Timeout, Aborted,
  // ...), JsonParse for a reply that is not JSON, InvalidResponseData for a reply without
  // "results" or with an index / relevance_score of the wrong type. Retries are always the
  // defaults (2 s, 2 retries, x2). Borrows the model and the options until it completes.
  boost::asio::awaitable<core::Result<core::RerankingResult>> do_rerank(
      const core::RerankingCallOptions& options) const override;

 private:
  CohereModelState state_;
};

// The reply as read: unknown keys ignored, a repeated key keeps its last value (the reply is parsed
// as a plain value first). Also accepted as arrays of the members in this order.
struct CohereRerankingResult {
  std::uint32_t index = 0;
  double relevance_score = 0;
};
struct CohereRerankingResponse {
  std::optional<std::string> id;
  std::vector<CohereRerankingResult> results;
};
bool read(core::json::Reader& r, CohereRerankingResult& out);
bool read(core::json::Reader& r, CohereRerankingResponse& out);

// The body: "model", "query", "documents" (object documents as their compact JSON text), "top_n"
// (null when not given), then "max_tokens_per_doc" and "priority" from provider_options.cohere
// when each is a non-negative integer. Object documents add the Compatibility warning "object
// documents" to `warnings`.
boost::json::object cohere_reranking_body(std::string_view model_id,
                                          const core::RerankingCallOptions& options,
                                          std::vector<core::Warning>& warnings);

}  // namespace welko::providers::cohere
