// SSE framing and the streamed-body layers.
//
//   BM_SseFramer200ByteEvents   framing + parsing of 200-byte events fed in 16 KiB chunks (MB/s)
//   BM_SseDecoderOverLayers     the same bytes through StreamTimeouts > StreamTrace > SseDecoder
//   BM_SseOneMiBFrameBytewise   one frame fed one byte per chunk; Complexity() should report O(N)
//   BM_Stream100MBMemory        100 MB through the layers without a recorder; counter
//                               rss_growth_kib (peak RSS growth; run it alone)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "transport/stream/sse_decoder.hpp"
#include "transport/stream/stream_timeouts.hpp"
#include "transport/stream/stream_trace.hpp"

namespace {

using welko::transport::ByteChunk;
using welko::transport::SseDecoder;
using welko::transport::SseFramer;
using welko::transport::SseItem;

constexpr std::size_t kChunk = 16 * 1024;

std::string events_text(std::size_t total_bytes) {
  // "data: " + JSON-ish payload + "\n\n" = 200 bytes per event.
  std::string ev = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  ev.append(200 - ev.size() - 8, 'x');
  ev += "\"}}]}\n\n";
  std::string out;
  out.reserve(total_bytes + ev.size());
  while (out.size() < total_bytes) out += ev;
  return out;
}

// An in-memory body: hands out `total` bytes of `pattern` in kChunk pieces without holding them.
class RepeatingStream final : public welko::core::AsyncStream<ByteChunk> {
 public:
  RepeatingStream(const std::string& pattern, std::size_t total)
      : pattern_(pattern), left_(total) {}
  boost::asio::awaitable<std::optional<ByteChunk>> next() override {
    if (left_ == 0) co_return std::nullopt;
    const std::size_t n = std::min(left_, pattern_.size());
    left_ -= n;
    co_return ByteChunk(pattern_.substr(0, n));
  }

 private:
  const std::string& pattern_;
  std::size_t left_;
};

void BM_SseFramer200ByteEvents(benchmark::State& state) {
  const std::string input = events_text(8 << 20);
  std::size_t events = 0;
  for (auto _ : state) {
    SseFramer f;
    for (std::size_t i = 0; i < input.size(); i += kChunk) {
      f.push(std::string_view(input).substr(i, kChunk));
      while (auto item = f.next_item()) {
        benchmark::DoNotOptimize(item);
        ++events;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseFramer200ByteEvents)->Unit(benchmark::kMillisecond);

// Drains an SseDecoder over StreamTimeouts(StreamTrace(body)) on a private io_context.
std::size_t drain_layers(const std::string& pattern, std::size_t total) {
  using namespace welko::transport;
  const auto start = std::chrono::steady_clock::now();
  auto trace = std::make_unique<StreamTrace>(std::make_unique<RepeatingStream>(pattern, total),
                                             std::nullopt, start, std::nullopt);
  welko::core::TimeoutConfiguration t;
  t.chunk_ms = 60'000;
  auto timeouts = std::make_unique<StreamTimeouts>(t, start, std::move(trace), std::nullopt);
  SseDecoder dec(std::move(timeouts));
  std::size_t events = 0;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await dec.next()) {
          benchmark::DoNotOptimize(item);
          ++events;
        }
      },
      boost::asio::detached);
  ctx.run();
  return events;
}

void BM_SseDecoderOverLayers(benchmark::State& state) {
  const std::string chunk = events_text(kChunk).substr(0, kChunk / 200 * 200);
  const std::size_t total = 64 << 20;
  for (auto _ : state) benchmark::DoNotOptimize(drain_layers(chunk, total));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_SseDecoderOverLayers)->Unit(benchmark::kMillisecond);

void BM_SseOneMiBFrameBytewise(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::string frame = "data: ";
  frame.append(n - frame.size() - 2, 'y');
  frame += "\n\n";
  for (auto _ : state) {
    SseFramer f;
    std::size_t events = 0;
    for (char c : frame) {
      f.push(std::string_view(&c, 1));
      while (auto item = f.next_item()) ++events;
    }
    if (events != 1) state.SkipWithError("frame not delivered");
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SseOneMiBFrameBytewise)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Peak resident set size so far. Run this benchmark alone (--benchmark_filter=Memory): the others
// raise the peak with their inputs first.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Stream100MBMemory(benchmark::State& state) {
  const std::string chunk = events_text(kChunk).substr(0, kChunk / 200 * 200);
  const std::size_t total = 100'000'000;
  drain_layers(chunk, 1 << 20);  // warm the allocator caches first
  long growth = 0;
  for (auto _ : state) {
    const long before = peak_rss_kib();
    benchmark::DoNotOptimize(drain_layers(chunk, total));
    growth = std::max(growth, peak_rss_kib() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_Stream100MBMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
