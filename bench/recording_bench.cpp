// Recording benchmarks: what a recorded call costs its caller when the file writer is stalled (the
// queue full, every event dropped), how many small recorded calls per second reach the file with a
// working writer, and how long the replay model takes to answer from a 10,000-line file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/records/call_options.hpp"
#include "core/records/content_part.hpp"
#include "engine/recording/jsonl_recorder.hpp"
#include "engine/recording/mock_replay_model.hpp"
#include "engine/recording/recording.hpp"

namespace {

namespace fs = std::filesystem;
using namespace welko;

std::string temp_dir() {
  char tmpl[] = "/tmp/welko-rec-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

core::LanguageModelPromptMessage user(std::string text) {
  core::LanguageModelPromptMessage m;
  m.content.push_back(core::ContentPart(core::ContentPart::Text{std::move(text), std::nullopt}));
  return m;
}

core::CallOptions small_options() {
  core::CallOptions o;
  o.prompt.push_back(user("Say hello in one word."));
  o.temperature = 0.2;
  return o;
}

core::HttpExchange small_exchange() {
  core::HttpExchange e;
  e.request = core::HttpRecord{"post",
                               "http://127.0.0.1:1/v1/chat/completions",
                               {{"Authorization", "[REDACTED]"}},
                               R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"};
  e.response = core::ResponseRecord{200,
                                    {{"content-type", "application/json"}},
                                    R"({"choices":[{"message":{"content":"Hello"}}]})",
                                    std::nullopt,
                                    std::nullopt};
  e.timing.latency_ms = 1;
  return e;
}

const core::ProviderRecord kProvider = engine::minimal_provider_record("openai.chat", "gpt");
const core::OutcomeRecord kSuccess{core::OutcomeStatus::Success, "stop", {}, {}};

// Every report of one small non-streamed call, as the engine and the transport make them.
void recorded_call(core::Recorder& r, const std::string& id, const core::CallOptions& options,
                   const core::HttpExchange& exchange) {
  r.begin_call(id, options, "openai.chat", "gpt");
  r.set_provider_record(id, kProvider);
  r.close_transport(id);
  r.record_exchange(id, exchange);
  r.close_transport(id);
  r.finish_call(id, kSuccess);
}

// Added time on the calling thread per recorded call while the writer never drains the queue.
void BM_RecordedCallStalledWriter(benchmark::State& state) {
  const std::string dir = temp_dir();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  engine::JsonlRecorderOptions opts;
  opts.before_batch = [stop] {
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto rec = engine::JsonlRecorder::open(dir, opts);
  const core::CallOptions options = small_options();
  const core::HttpExchange exchange = small_exchange();
  std::uint64_t n = 0;
  // Fill the queue first: the measured calls all meet a full queue.
  for (int i = 0; i < 2000; ++i)
    recorded_call(*rec, "warm-" + std::to_string(i), options, exchange);
  for (auto _ : state) recorded_call(*rec, "call-" + std::to_string(n++), options, exchange);
  state.counters["dropped_events"] = static_cast<double>(rec->dropped_events());
  stop->store(true);
  rec.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordedCallStalledWriter);

// Small recorded calls offered as fast as one thread can, with a working writer; counts the lines
// that reached the file (the rest were dropped at the full queue).
void BM_RecordedCallsToFile(benchmark::State& state) {
  const std::string dir = temp_dir();
  const core::CallOptions options = small_options();
  const core::HttpExchange exchange = small_exchange();
  double lines = 0;
  double seconds = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    auto rec = engine::JsonlRecorder::open(dir);
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t batch = state.range(0);
    for (std::int64_t i = 0; i < batch; ++i) {
      recorded_call(*rec, "call-" + std::to_string(calls++), options, exchange);
      // Paced in groups: the writer keeps up with the offered rate, so nothing is dropped.
      if (i % 100 == 99) rec->flush();
    }
    rec->flush();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rec.reset();
    std::ifstream in(fs::path(dir) / "recordings.jsonl");
    lines = static_cast<double>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  state.counters["lines_in_file"] = lines;
  state.counters["calls_per_s_written"] = benchmark::Counter(lines / seconds);
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordedCallsToFile)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One generate answered from a 10,000-line file (the matching recording is the last one).
void BM_ReplayFrom10000Lines(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    engine::Recording r = engine::recording_placeholder("call-" + std::to_string(i));
    r.input.prompt.push_back(user("question number " + std::to_string(i)));
    r.provider = kProvider;
    core::HttpExchange e = small_exchange();
    r.exchanges.push_back(e);
    r.outcome = kSuccess;
    text += engine::write_recording_line(r);
    text += '\n';
  }
  auto model = engine::mock_replay_model_from_jsonl(text);
  if (!model.ok()) {
    state.SkipWithError(model.error().message().c_str());
    return;
  }
  core::CallOptions call;
  call.prompt.push_back(user("question number 9999"));
  for (auto _ : state) benchmark::DoNotOptimize(model.value()->generate_now(call));
}
BENCHMARK(BM_ReplayFrom10000Lines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
