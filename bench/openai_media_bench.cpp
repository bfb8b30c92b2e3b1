// OpenAI media hot paths: decoding an embeddings reply of 1,000 vectors x 3,072 dimensions, as
// float arrays and as Base64 (reply text to vectors), and writing the EmbeddingResult.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/base64.hpp"
#include "providers/openai/embedding_model.hpp"

namespace {

// Each Base64 vector holds 3,072 × 4 = 12,288 bytes, which encode to 12,288 / 3 × 4 = 16,384
// characters.
constexpr int kVectors = 1000;
constexpr int kDims = 3072;

std::string reply_text(bool base64) {
  // The fixed seed 7 gives the same reply text on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::string out = R"({"object":"list","data":[)";
  std::vector<float> v(kDims);
  for (int i = 0; i < kVectors; ++i) {
    if (i) out += ',';
    out += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":)";
    for (auto& x : v) x = dist(rng);
    if (base64) {
      out += '"';
      // The floats' raw bytes are encoded in the host's byte order.
      welko::core::append_base64(out, reinterpret_cast<const std::uint8_t*>(v.data()),
                                 v.size() * sizeof(float));
      out += '"';
    } else {
      out += '[';
      for (int d = 0; d < kDims; ++d) {
        if (d) out += ',';
        // Doubles as a Python server prints float32 values.
        welko::core::json::write_f64(out, static_cast<double>(v[d]));
      }
      out += ']';
    }
    out += '}';
  }
  out += R"(],"model":"text-embedding-3-large","usage":{"prompt_tokens":8,"total_tokens":8}})";
  return out;
}

// The reply is built once. Each pass parses it and reads it into a fresh result, so both steps are
// timed.
void decode(benchmark::State& state, bool base64) {
  const std::string text = reply_text(base64);
  for (auto _ : state) {
    auto parsed = welko::core::json::parse_value(text);
    welko::core::EmbeddingResult r;
    welko::providers::openai::read_embedding_reply(*parsed, r);
    benchmark::DoNotOptimize(r.embeddings.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  // Reply size in megabytes of 10^6 bytes, the same for every pass.
  state.counters["reply_MB"] = static_cast<double>(text.size()) / 1e6;
}

// Both benchmarks share decode, so their figures differ only in how the vectors are encoded in the
// reply.
void BM_EmbeddingDecodeFloatArrays(benchmark::State& state) { decode(state, false); }
void BM_EmbeddingDecodeBase64(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_EmbeddingDecodeFloatArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbeddingDecodeBase64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
