#include "providers/cohere/reranking_model.hpp"

#include "core/json/json_writer.hpp"
#include "core/records/member_fields.hpp"
#include "providers/cohere/media_request.hpp"
#include "providers/media_options.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::cohere {

namespace {

using core::json::Field;
using core::json::StructDesc;

constexpr Field kResultFields[] = {{"index"}, {"relevance_score"}};
constexpr StructDesc kResult{"struct CohereRerankingResult",
                             "struct CohereRerankingResult with 2 elements", kResultFields};
constexpr Field kResponseFields[] = {{"id", core::json::Presence::Optional}, {"results"}};
constexpr StructDesc kResponse{"struct CohereRerankingResponse",
                               "struct CohereRerankingResponse with 2 elements", kResponseFields};

}  // namespace

bool read(core::json::Reader& r, CohereRerankingResult& out) {
  using R = CohereRerankingResult;
  return core::read_members<kResult, &R::index, &R::relevance_score>(r, out);
}

bool read(core::json::Reader& r, CohereRerankingResponse& out) {
  using R = CohereRerankingResponse;
  return core::read_members<kResponse, &R::id, &R::results>(r, out);
}

boost::json::object cohere_reranking_body(std::string_view model_id,
                                          const core::RerankingCallOptions& options,
                                          std::vector<core::Warning>& warnings) {
  boost::json::object body;
  body.reserve(6);
  body["model"] = model_id;
  body["query"] = options.query;
  boost::json::array documents;
  if (const auto* text = std::get_if<core::RerankingDocuments::Text>(&options.documents.value)) {
    documents.reserve(text->values.size());
    for (const auto& d : text->values) documents.emplace_back(d);
  } else {
    const auto& objects = std::get<core::RerankingDocuments::Object>(options.documents.value);
    warnings.push_back(core::Warning::Compatibility{"object documents",
                                                    "Object documents are converted to strings."});
    documents.reserve(objects.values.size());
    std::string compact;
    for (const auto& d : objects.values) {
      compact.clear();
      core::json::write_value(compact, d);
      documents.emplace_back(compact);
    }
  }
  body["documents"] = std::move(documents);
  if (options.top_n) {
    body["top_n"] = *options.top_n;
  } else {
    body["top_n"] = nullptr;
  }
  if (const auto* o = media_provider_options(options.provider_options, "cohere")) {
    if (auto v = json_non_negative_integer(o->if_contains("maxTokensPerDoc"))) {
      body["max_tokens_per_doc"] = *v;
    }
    if (auto v = json_non_negative_integer(o->if_contains("priority"))) body["priority"] = *v;
  }
  return body;
}

boost::asio::awaitable<core::Result<core::RerankingResult>> CohereRerankingModel::do_rerank(
    const core::RerankingCallOptions& options) const {
  std::vector<core::Warning> warnings;
  // Built outside the co_await expression: g++ 12 mishandles temporaries with destructors inside
  // an awaited full-expression.
  transport::HttpRequest request = cohere_media_post(
      state_, "/rerank", options.headers,
      boost::json::value(cohere_reranking_body(state_.model_id, options, warnings)),
      options.abort_signal);
  auto response = co_await transport::send_json(std::move(request), transport::RetryConfig{},
                                                transport::kOpenAiErrorPaths);
  if (!response.ok()) co_return std::move(response).error();
  auto parsed = core::json::parse_value(response->body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  auto reply = core::json::from_value<CohereRerankingResponse>(*parsed);
  if (!reply.ok()) co_return std::move(reply).error();

  core::RerankingResult result;
  result.ranking.reserve(reply->results.size());
  for (const auto& r : reply->results) result.ranking.push_back({r.index, r.relevance_score});
  result.warnings = std::move(warnings);
  core::RerankingResponseInfo info;
  info.id = std::move(reply->id);
  info.headers = std::move(response->headers);
  info.body = std::move(*parsed);
  result.response = std::move(info);
  co_return result;
}

}  // namespace welko::providers::cohere
