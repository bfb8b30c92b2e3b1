// Media adapters' hot paths on one core: the Cohere reranking body for 10,000 documents (built,
// and built then written as the compact JSON text that goes on the wire), and reading an embedding
// reply of 1,000 vectors of 3,072 floats (Cohere and Gemini batch forms: parsing the text and
// turning the numbers into vectors), reported in bytes of reply per second.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/media_embedding.hpp"
#include "providers/cohere/embedding_model.hpp"
#include "providers/cohere/reranking_model.hpp"
#include "providers/google/embedding_model.hpp"

namespace {

welko::core::RerankingCallOptions rerank_options(int documents) {
  welko::core::RerankingCallOptions o;
  o.query = "Which passage explains how the retry budget is spent?";
  welko::core::RerankingDocuments::Text text;
  text.values.reserve(documents);
  for (int i = 0; i < documents; ++i) {
    text.values.push_back("Passage " + std::to_string(i) +
                          ": the request routine retries transport failures and 5xx replies "
                          "with a randomised backoff whose bound doubles after each wait.");
  }
  o.documents.value = std::move(text);
  o.top_n = 10;
  return o;
}

void BM_CohereRerankBody10k(benchmark::State& state) {
  const auto options = rerank_options(10'000);
  for (auto _ : state) {
    std::vector<welko::core::Warning> warnings;
    auto body = welko::providers::cohere::cohere_reranking_body("rerank-v3.5", options, warnings);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_CohereRerankBody10k)->Unit(benchmark::kMillisecond);

void BM_CohereRerankBody10kWritten(benchmark::State& state) {
  const auto options = rerank_options(10'000);
  for (auto _ : state) {
    std::vector<welko::core::Warning> warnings;
    boost::json::value body =
        welko::providers::cohere::cohere_reranking_body("rerank-v3.5", options, warnings);
    std::string text;
    welko::core::json::write_value(text, body);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CohereRerankBody10kWritten)->Unit(benchmark::kMillisecond);

// 1,000 vectors of 3,072 floats, printed as the services print them (about nine significant
// digits, a sign on half of them).
std::string vectors_json(bool gemini) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  std::string out = gemini ? R"({"embeddings":[)" : R"({"id":"x","embeddings":{"float":[)";
  char buf[32];
  for (int v = 0; v < 1000; ++v) {
    if (v) out += ',';
    out += gemini ? R"({"values":[)" : "[";
    for (int i = 0; i < 3072; ++i) {
      if (i) out += ',';
      std::snprintf(buf, sizeof buf, "%.9g", dist(rng));
      out += buf;
    }
    out += gemini ? "]}" : "]";
  }
  out += gemini ? "]}"
                : R"(]},"texts":[],"response_type":"embeddings_by_type",)"
                  R"("meta":{"billed_units":{"input_tokens":8000}}})";
  return out;
}

void BM_CohereEmbedReply1000x3072(benchmark::State& state) {
  const std::string reply = vectors_json(false);
  for (auto _ : state) {
    auto parsed = welko::core::json::parse_value(reply);
    welko::core::EmbeddingResult result;
    welko::providers::cohere::read_cohere_embedding_reply(*parsed, result);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_CohereEmbedReply1000x3072)->Unit(benchmark::kMillisecond);

void BM_GoogleBatchEmbedReply1000x3072(benchmark::State& state) {
  const std::string reply = vectors_json(true);
  for (auto _ : state) {
    auto parsed = welko::core::json::parse_value(reply);
    welko::core::EmbeddingResult result;
    welko::providers::google::read_google_embedding_reply(*parsed, false, result);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_GoogleBatchEmbedReply1000x3072)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
