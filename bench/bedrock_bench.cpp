// AWS event-stream decoding, Converse stream parts and SigV4 signing.
//
//   BM_EventStreamDecode1KiBFrames   decode_event_stream over 16 MiB of frames with 1 KiB payloads
//                                    (MB/s; goal >= 500 MB/s on one core)
//   BM_ConverseStreamParts10k        10,000 text-delta events turned into parts (time per body;
//                                    goal < 50 ms)
//   BM_RedactedReasoning8kPieces/W   8,000 "redactedContent" deltas of W characters cut from one
//                                    Base64 text, joined into one block's data: W = 399 (no piece
//                                    decodes on its own) against W = 400 (each piece does); the
//                                    two must take about the same time
//   BM_Sigv4Sign1MiB                 signing a request with a 1 MiB body (MB/s; goal >= 1 GB/s)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "providers/aws/event_stream.hpp"
#include "providers/aws/event_stream_frames.hpp"  // tests/cpp: the test encoder
#include "providers/aws/sigv4.hpp"
#include "providers/bedrock/converse_stream.hpp"

namespace {

using welko::test::es_event;

void BM_EventStreamDecode1KiBFrames(benchmark::State& state) {
  const std::string payload =
      R"({"contentBlockIndex":0,"delta":{"text":")" + std::string(1024 - 46, 'x') + R"("}})";
  const std::string frame = es_event("contentBlockDelta", payload);
  std::string body;
  while (body.size() < (16u << 20)) body += frame;
  for (auto _ : state) {
    auto decoded = welko::providers::aws::decode_event_stream(body);
    benchmark::DoNotOptimize(decoded.frames.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EventStreamDecode1KiBFrames)->Unit(benchmark::kMillisecond);

void BM_ConverseStreamParts10k(benchmark::State& state) {
  std::string body = es_event("messageStart", R"({"role":"assistant"})");
  for (int i = 0; i < 10000; ++i) {
    body += es_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"word )" +
                                              std::to_string(i) + R"("}})");
  }
  body += es_event("contentBlockStop", R"({"contentBlockIndex":0})");
  body += es_event("messageStop", R"({"stopReason":"end_turn"})");
  body += es_event("metadata", R"({"usage":{"inputTokens":3,"outputTokens":10000}})");
  for (auto _ : state) {
    auto parts = welko::providers::bedrock::bedrock_converse_stream_parts("m", body, "r", "d");
    benchmark::DoNotOptimize(parts.data());
  }
  state.counters["events"] = 10000;
}
BENCHMARK(BM_ConverseStreamParts10k)->Unit(benchmark::kMillisecond);

void BM_RedactedReasoning8kPieces(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPieces = 8000;
  std::string text;
  text.reserve(width * kPieces);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < width * kPieces; ++i)
    text.push_back(kAlphabet[(i * 7 + i / 64) % 64]);
  std::string body;
  for (std::size_t i = 0; i < kPieces; ++i) {
    body += es_event("contentBlockDelta",
                     R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"redactedContent":")" +
                         text.substr(i * width, width) + R"("}}})");
  }
  body += es_event("contentBlockStop", R"({"contentBlockIndex":0})");
  body += es_event("messageStop", R"({"stopReason":"end_turn"})");
  for (auto _ : state) {
    auto parts = welko::providers::bedrock::bedrock_converse_stream_parts("m", body, "r", "d");
    benchmark::DoNotOptimize(parts.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactedReasoning8kPieces)->Arg(399)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_Sigv4Sign1MiB(benchmark::State& state) {
  const std::string body(1u << 20, 'a');
  const welko::providers::aws::AwsCredentials creds{"AKIDEXAMPLE", "secret", "us-east-1",
                                                    std::nullopt};
  const welko::providers::aws::HeaderEntries headers = {{"x-custom", "1"}};
  for (auto _ : state) {
    auto signed_headers = welko::providers::aws::sigv4_sign(
        creds, "bedrock", "POST",
        "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse", body, headers);
    benchmark::DoNotOptimize(signed_headers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Sigv4Sign1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
