// xAI and Mistral stream decoding on one core: SSE framing, JSON parsing, chunk reading and part
// mapping over a 10,000-chunk answer, alone and through the part stream the models hand out; and
// xAI tool-call arguments arriving one byte per chunk, which must stay linear.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/records/stream_part.hpp"
#include "providers/mistral/mistral_stream.hpp"
#include "providers/xai/xai_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

std::string xai_stream_text(int chunks) {
  std::string out;
  for (int i = 0; i < chunks; ++i) {
    out +=
        R"(data: {"id":"5f0c1d2e-1111-4222-8333-444455556666","object":"chat.completion.chunk","created":1752000200,)"
        R"("model":"grok-4-0709","choices":[{"index":0,"delta":{"content":"tok)";
    out += std::to_string(i);
    out += R"( "}}],"system_fingerprint":"fp_3a40a7d1c9"})";
    out += "\n\n";
  }
  out +=
      R"(data: {"id":"5f0c1d2e-1111-4222-8333-444455556666","object":"chat.completion.chunk","created":1752000200,"model":"grok-4-0709","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":10000,"total_tokens":10030}})";
  out += "\n\ndata: [DONE]\n\n";
  return out;
}

std::string mistral_stream_text(int chunks) {
  std::string out;
  for (int i = 0; i < chunks; ++i) {
    out +=
        R"(data: {"id":"a3f1c2d4e5b64789a0b1c2d3e4f5a6b7","object":"chat.completion.chunk","created":1752000600,)"
        R"("model":"mistral-small-2409","choices":[{"index":0,"delta":{"content":"tok)";
    out += std::to_string(i);
    out += R"( "},"finish_reason":null}]})";
    out += "\n\n";
  }
  out +=
      R"(data: {"id":"a3f1c2d4e5b64789a0b1c2d3e4f5a6b7","object":"chat.completion.chunk","created":1752000600,"model":"mistral-small-2409","choices":[{"index":0,"delta":{"content":""},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"total_tokens":10010,"completion_tokens":10000}})";
  out += "\n\ndata: [DONE]\n\n";
  return out;
}

constexpr int kChunks = 10000;

void BM_XaiDecodeStream10kChunks(benchmark::State& state) {
  const std::string body = xai_stream_text(kChunks);
  std::size_t parts = 0;
  for (auto _ : state) {
    welko::providers::xai::XaiStreamState handler(boost::json::array{});
    parts = welko::bench::decode_sse(body, handler);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_XaiDecodeStream10kChunks)->Unit(benchmark::kMillisecond);

void BM_MistralDecodeStream10kChunks(benchmark::State& state) {
  const std::string body = mistral_stream_text(kChunks);
  std::size_t parts = 0;
  for (auto _ : state) {
    welko::providers::mistral::MistralStreamState handler;
    parts = welko::bench::decode_sse(body, handler);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_MistralDecodeStream10kChunks)->Unit(benchmark::kMillisecond);

using StreamFactory = std::function<welko::core::StreamPartStreamPtr(
    std::unique_ptr<welko::core::AsyncStream<welko::transport::SseItem>>,
    std::optional<welko::transport::SseItem>)>;

// The whole part stream the model hands out (SSE decoder, one coroutine step per part), driven on
// one thread.
void run_part_stream(benchmark::State& state, const std::string& body, const StreamFactory& make) {
  std::size_t parts = 0;
  for (auto _ : state) {
    parts = welko::bench::drain_part_stream(
        body, [&make](auto decoder) -> boost::asio::awaitable<welko::core::StreamPartStreamPtr> {
          auto first = co_await decoder->next();
          co_return make(std::move(decoder), std::move(first));
        });
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["parts"] = static_cast<double>(parts);
}

void BM_XaiPartStream10kChunks(benchmark::State& state) {
  run_part_stream(state, xai_stream_text(kChunks), [](auto decoder, auto first) {
    return welko::providers::xai::xai_chat_stream_events(std::move(decoder), std::move(first), {},
                                                         boost::json::array{});
  });
}
BENCHMARK(BM_XaiPartStream10kChunks)->Unit(benchmark::kMillisecond);

void BM_MistralPartStream10kChunks(benchmark::State& state) {
  run_part_stream(state, mistral_stream_text(kChunks), [](auto decoder, auto first) {
    return welko::providers::mistral::mistral_chat_stream_events(std::move(decoder),
                                                                 std::move(first));
  });
}
BENCHMARK(BM_MistralPartStream10kChunks)->Unit(benchmark::kMillisecond);

// One tool call whose arguments arrive one byte per chunk: the arguments are appended to one text,
// so the cost per delta does not grow with the arguments already received.
void BM_XaiOneByteToolArguments(benchmark::State& state) {
  const auto deltas = static_cast<int>(state.range(0));
  std::string body =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":""}}]}}]})"
      "\n\n";
  for (int i = 0; i < deltas; ++i) {
    body +=
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"x"}}]}}]})";
    body += "\n\n";
  }
  body += R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"
          "\n\ndata: [DONE]\n\n";
  std::size_t parts = 0;
  for (auto _ : state) {
    welko::providers::xai::XaiStreamState handler(boost::json::array{});
    parts = welko::bench::decode_sse(body, handler);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * deltas);
  state.SetComplexityN(deltas);
}
BENCHMARK(BM_XaiOneByteToolArguments)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
