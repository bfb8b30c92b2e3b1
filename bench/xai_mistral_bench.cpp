// xAI and Mistral stream decoding on one core: SSE framing, JSON parsing, chunk reading and part
// mapping over a 10,000-chunk answer, alone and through the part stream the models hand out; and
// xAI tool-call arguments arriving one byte per chunk, which must stay linear.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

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

// Frames `body` in 16 KiB reads, as a socket would hand it over, and feeds each event to
// `handler`. Returns the number of parts yielded.
std::size_t decode(const std::string& body, welko::providers::SseChunkHandler& handler) {
  welko::transport::SseFramer framer;
  std::vector<welko::core::StreamPart> out;
  out.reserve(8);
  std::size_t parts = 0;
  bool open = true;
  for (std::size_t at = 0; at < body.size() && open; at += 16384) {
    framer.push(std::string_view(body).substr(at, 16384));
    while (open) {
      auto item = framer.next_item();
      if (!item) break;
      if (auto* event = std::get_if<welko::transport::SseEvent>(&*item)) {
        open = handler.on_event(event->data, out);
      }
      parts += out.size();
      out.clear();
    }
  }
  if (open) handler.on_body_end(out);
  handler.close(out);
  return parts + out.size();
}

constexpr int kChunks = 10000;

void BM_XaiDecodeStream10kChunks(benchmark::State& state) {
  const std::string body = xai_stream_text(kChunks);
  std::size_t parts = 0;
  for (auto _ : state) {
    welko::providers::xai::XaiStreamState handler(boost::json::array{});
    parts = decode(body, handler);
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
    parts = decode(body, handler);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_MistralDecodeStream10kChunks)->Unit(benchmark::kMillisecond);

// A response body handed over in 16 KiB chunks, as the transport's body stream would.
class CannedBody final : public welko::core::AsyncStream<welko::transport::ByteChunk> {
 public:
  explicit CannedBody(const std::string& body) : body_(body) {}
  boost::asio::awaitable<std::optional<welko::transport::ByteChunk>> next() override {
    if (at_ >= body_.size()) co_return std::nullopt;
    std::string chunk = body_.substr(at_, 16384);
    at_ += chunk.size();
    co_return welko::transport::ByteChunk(std::move(chunk));
  }

 private:
  const std::string& body_;
  std::size_t at_ = 0;
};

using StreamFactory = std::function<welko::core::StreamPartStreamPtr(
    std::unique_ptr<welko::core::AsyncStream<welko::transport::SseItem>>,
    std::optional<welko::transport::SseItem>)>;

// The whole part stream the model hands out (SSE decoder, one coroutine step per part), driven on
// one thread.
void run_part_stream(benchmark::State& state, const std::string& body, const StreamFactory& make) {
  std::size_t parts = 0;
  for (auto _ : state) {
    boost::asio::io_context ctx(1);
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          auto decoder =
              std::make_unique<welko::transport::SseDecoder>(std::make_unique<CannedBody>(body));
          auto first = co_await decoder->next();
          auto stream = make(std::move(decoder), std::move(first));
          parts = 0;
          while (auto item = co_await stream->next()) ++parts;
        },
        boost::asio::detached);
    ctx.run();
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
    parts = decode(body, handler);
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
