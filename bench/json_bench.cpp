// Speed of the JSON core: tokenizer throughput, parse_value, buffering, the float writer, and a
// caller's options text read through the record helpers.

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "core/json/json_tree.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/generate_options_reader.hpp"

namespace {

using namespace welko::core;

// About 1 MB of ASCII JSON shaped like API traffic: objects with short keys, text with a few
// escapes, integers, doubles, booleans, nulls and small nested arrays.
const std::string& document() {
  // The lambda runs only once, on the first call, through function-local static initialisation;
  // later calls return the same string. The fixed seed 7 makes every run time identical bytes.
  static const std::string doc = [] {
    std::mt19937_64 rng(7);
    std::string s = "[";
    // The size check runs before each record, so the text stops after the first record that
    // reaches 1,000,000 bytes and can overshoot by up to one record plus the closing bracket. i
    // numbers the records and is written as "index".
    for (int i = 0; s.size() < 1'000'000; ++i) {
      // A comma goes before every record except the first, which keeps the array valid JSON.
      if (i) s += ',';
      s += R"({"id":"chatcmpl-)" + std::to_string(rng() % 1000000000) + R"(","index":)" +
           std::to_string(i) + R"(,"object":"chat.completion.chunk","created":1718000000,)";
      s +=
          R"("delta":{"role":"assistant","content":"The quick brown fox jumps over the lazy dog. )";
      // The raw string holds \n, \" and \t as two-character JSON escapes, so the reader must
      // decode them. std::to_string prints six decimals: for example, 12345 / 7919.0 gives
      // "1.558909", and the preceding literal supplies the minus sign.
      s += R"(Line two\nwith \"quotes\" and a tab\t."},"logprob":-)" +
           std::to_string(static_cast<double>(rng() % 100000) / 7919.0);
      s += R"(,"finish_reason":null,"usage":{"prompt_tokens":12,"completion_tokens":)" +
           std::to_string(rng() % 4096) + R"(,"cached":false},"tags":[1,2.5,"x",true,[]]})";
    }
    s += "]";
    return s;
  }();
  return doc;
}

// Every input must read without error, or a benchmark would time an error path: a failed check
// marks the benchmark failed instead of reporting a figure.
bool inputs_parse(benchmark::State& state, std::string_view text) {
  // The whole text is parsed once, outside the timed loop, so this check adds nothing to the
  // reported figure.
  if (json::parse_value(text).ok()) return true;
  state.SkipWithError("benchmark input does not parse");
  return false;
}

void BM_TokenizerSkip(benchmark::State& state) {
  const std::string& doc = document();
  if (!inputs_parse(state, doc)) return;
  // Each pass constructs a fresh Reader, so it starts at the beginning of the document.
  for (auto _ : state) {
    json::Reader r(doc);
    // Because of &&, finish runs only when skip succeeded.
    bool ok = r.skip() && r.finish();
    benchmark::DoNotOptimize(ok);
  }
  // Iterations times the document size gives the bytes-per-second figure the library reports.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TokenizerSkip)->Unit(benchmark::kMillisecond);

void BM_BufferTree(benchmark::State& state) {
  const std::string& doc = document();
  if (!inputs_parse(state, doc)) return;
  for (auto _ : state) {
    json::Reader r(doc);
    // Each pass creates a new Tree, so it buffers into an empty tree instead of growing the
    // previous one.
    json::Tree tree;
    bool ok = json::buffer_value(r, tree);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BufferTree)->Unit(benchmark::kMillisecond);

void BM_ParseValue(benchmark::State& state) {
  const std::string& doc = document();
  if (!inputs_parse(state, doc)) return;
  for (auto _ : state) {
    auto v = json::parse_value(doc);
    benchmark::DoNotOptimize(v.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  // The document is parsed once before the loop, so only writing is timed.
  auto v = json::parse_value(document());
  if (!v.ok()) {
    state.SkipWithError("benchmark input does not parse");
    return;
  }
  std::string out;
  for (auto _ : state) {
    // clear keeps the string's capacity, so after the first pass the writer appends into memory
    // that is already allocated.
    out.clear();
    json::write_value(out, *v);
    benchmark::DoNotOptimize(out.data());
  }
  // The input is unchanged between passes, so the final out.size() equals the length written in
  // every pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

// 150,000 doubles of mixed magnitudes (an embedding vector's worth), as one JSON array.
void BM_Write150kFloats(benchmark::State& state) {
  // Seed 11 with a normal distribution of standard deviation 0.05 gives values near zero with
  // varied magnitudes and both signs.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> dist(0.0, 0.05);
  std::vector<double> values(150'000);
  for (double& d : values) d = dist(rng);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::JsonWriter w(out);
    w.begin_array();
    for (double d : values) w.f64(d);
    w.end_array();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Write150kFloats)->Unit(benchmark::kMillisecond);

void BM_Write150kF32(benchmark::State& state) {
  // Same seed and spread as the double benchmark, but drawn as floats and written through f32.
  std::mt19937_64 rng(11);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> values(150'000);
  for (float& d : values) d = dist(rng);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::JsonWriter w(out);
    w.begin_array();
    for (float d : values) w.f32(d);
    w.end_array();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Write150kF32)->Unit(benchmark::kMillisecond);

// A realistic caller options text of about 1 KB.
const char* const kOptions = R"({
  "max_output_tokens": 1024, "temperature": 0.7, "top_p": 0.95, "seed": 42,
  "stop_sequences": ["\n\nHuman:", "</answer>"],
  "response_format": {"Json": {"schema": {"type": "object", "properties": {"answer": {"type": "string"},
    "confidence": {"type": "number"}}, "required": ["answer"]}, "name": "reply", "description": "A reply"}},
  "tools": [{"type": "function", "name": "get_weather", "description": "Current weather for a city",
    "input_schema": {"type": "object", "properties": {"city": {"type": "string"},
    "unit": {"type": "string", "enum": ["c", "f"]}}, "required": ["city"]}, "strict": true}],
  "tool_choice": "auto", "headers": {"x-trace-id": "abc123", "x-team": "search"},
  "provider_options": {"openai": {"user": "user-1234", "parallel_tool_calls": false}},
  "reasoning": "medium", "instructions": "Answer briefly and cite sources when you can.",
  "max_retries": 2, "timeout": {"total_ms": 60000, "first_chunk_ms": 10000, "chunk_ms": 5000},
  "session_id": "session-0001", "include_raw_chunks": false
})";

void BM_ReadOptions1KB(benchmark::State& state) {
  // Checking JSON validity first and then the options reader means a failure is reported at the
  // stage where it occurs.
  if (!inputs_parse(state, kOptions)) return;
  if (!read_generate_text_options(kOptions).ok()) {
    state.SkipWithError("options text does not read");
    return;
  }
  for (auto _ : state) {
    auto o = read_generate_text_options(kOptions);
    benchmark::DoNotOptimize(o.ok());
  }
  // Bytes per pass are the text length, excluding the terminating NUL.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::strlen(kOptions)));
}
// No unit is set, so the figure is reported in the library's default nanoseconds.
BENCHMARK(BM_ReadOptions1KB);

}  // namespace

BENCHMARK_MAIN();
