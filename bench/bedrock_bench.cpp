// AWS event-stream decoding, Converse stream parts and SigV4 signing.
//
//   BM_EventStreamDecode1KiBFrames   decode_event_stream over 16 MiB of frames with 1 KiB payloads
//                                    (MB/s; goal >= 500 MB/s on one core)
//   BM_ConverseStreamParts10k        10,000 text-delta events turned into parts (time per body;
//                                    goal < 50 ms)
//   BM_Sigv4Sign1MiB                 signing a request with a 1 MiB body (MB/s; goal >= 1 GB/s)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "providers/aws/event_stream.hpp"
#include "providers/aws/sigv4.hpp"
#include "providers/bedrock/converse_stream.hpp"

namespace {

using welko::providers::aws::event_stream_crc32;

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string string_header(std::string_view name, std::string_view value) {
  std::string h(1, static_cast<char>(name.size()));
  h.append(name);
  h.push_back(7);
  h.push_back(static_cast<char>(value.size() >> 8));
  h.push_back(static_cast<char>(value.size()));
  h.append(value);
  return h;
}

std::string event_frame(std::string_view event_type, std::string_view payload) {
  const std::string headers = string_header(":event-type", event_type) +
                              string_header(":content-type", "application/json") +
                              string_header(":message-type", "event");
  std::string m;
  put_be32(m, static_cast<std::uint32_t>(16 + headers.size() + payload.size()));
  put_be32(m, static_cast<std::uint32_t>(headers.size()));
  put_be32(m, event_stream_crc32(m));
  m += headers;
  m += payload;
  put_be32(m, event_stream_crc32(m));
  return m;
}

void BM_EventStreamDecode1KiBFrames(benchmark::State& state) {
  const std::string payload =
      R"({"contentBlockIndex":0,"delta":{"text":")" + std::string(1024 - 46, 'x') + R"("}})";
  const std::string frame = event_frame("contentBlockDelta", payload);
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
  std::string body = event_frame("messageStart", R"({"role":"assistant"})");
  for (int i = 0; i < 10000; ++i) {
    body += event_frame("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"word )" +
                                                 std::to_string(i) + R"("}})");
  }
  body += event_frame("contentBlockStop", R"({"contentBlockIndex":0})");
  body += event_frame("messageStop", R"({"stopReason":"end_turn"})");
  body += event_frame("metadata", R"({"usage":{"inputTokens":3,"outputTokens":10000}})");
  for (auto _ : state) {
    auto parts = welko::providers::bedrock::bedrock_converse_stream_parts("m", body, "r", "d");
    benchmark::DoNotOptimize(parts.data());
  }
  state.counters["events"] = 10000;
}
BENCHMARK(BM_ConverseStreamParts10k)->Unit(benchmark::kMillisecond);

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
