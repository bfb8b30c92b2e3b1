// Engine benchmarks: JSON repair throughput, and stream aggregation cost against the number of
// deltas (it must grow with the text, not faster).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/records/stream_part.hpp"
#include "engine/generation/json_repair.hpp"
#include "engine/generation/stream_aggregation.hpp"

namespace {

using welko::core::StreamPart;

// A JSON document of about `bytes` bytes: objects of short strings, numbers, literals and arrays,
// cut in the middle of a string so that repair has to close it.
std::string sample_document(std::size_t bytes) {
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item number " + std::to_string(i) +
         "\",\"ok\":true,\"ratio\":-12.5e-3,\"tags\":[\"a\",\"b\",null],\"note\":\"line\\nnext "
         "\\u00e9\"}";
  }
  s += ",{\"cut\":\"unfinished";
  return s;
}

void BM_RepairJson(benchmark::State& state) {
  const std::string doc = sample_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(welko::engine::repair_json(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RepairJson)->Arg(1 << 20)->Arg(16 << 20);

// Long string values: the scanner's fast path.
void BM_RepairJsonLongStrings(benchmark::State& state) {
  std::string doc = "[";
  while (doc.size() < (16u << 20)) doc += "\"" + std::string(4000, 'x') + "\",";
  for (auto _ : state) benchmark::DoNotOptimize(welko::engine::repair_json(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RepairJsonLongStrings);

class DeltaStream final : public welko::core::StreamPartStream {
 public:
  explicit DeltaStream(std::size_t n) : n_(n) {}
  boost::asio::awaitable<std::optional<welko::core::Result<StreamPart>>> next() override {
    if (i_ == n_) co_return std::nullopt;
    if (i_++ + 1 == n_) {
      co_return StreamPart(StreamPart::Finish{
          {welko::core::UnifiedFinishReason::Stop, std::nullopt}, {}, std::nullopt});
    }
    co_return StreamPart(StreamPart::TextDelta{"0", "token ", std::nullopt});
  }

 private:
  std::size_t n_;
  std::size_t i_ = 0;
};

void BM_AggregateDeltas(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    boost::asio::io_context ctx(1);
    std::size_t text_size = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          DeltaStream stream(n);
          auto r = co_await welko::engine::aggregate_stream(stream);
          text_size = r->text.size();
        },
        boost::asio::detached);
    ctx.run();
    benchmark::DoNotOptimize(text_size);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AggregateDeltas)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
