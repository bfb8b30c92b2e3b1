// Per-call cost of reading the caller's options text and of writing a stream part.
#include <benchmark/benchmark.h>

#include <string>

#include "core/records/generate_options_reader.hpp"
#include "core/records/stream_part.hpp"

namespace {

// About 1 KB: the shape of a typical tool-using call.
constexpr std::string_view kOptions = R"({
  "max_output_tokens": 1024,
  "temperature": 0.7,
  "top_p": 0.95,
  "stop_sequences": ["\n\nUser:", "</answer>"],
  "seed": 42,
  "tools": [
    {"type": "function", "name": "get_weather",
     "description": "Current weather for a city, in metric units.",
     "input_schema": {"type": "object",
                      "properties": {"city": {"type": "string", "description": "City name"},
                                     "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}},
                      "required": ["city"], "additionalProperties": false},
     "strict": true},
    {"type": "function", "name": "search_docs",
     "description": "Full-text search over the product documentation.",
     "input_schema": {"type": "object",
                      "properties": {"query": {"type": "string"},
                                     "limit": {"type": "integer", "minimum": 1, "maximum": 20}},
                      "required": ["query"]}}
  ],
  "tool_choice": "auto",
  "headers": {"x-request-source": "bench", "x-tenant": "acme"},
  "provider_options": {"openai": {"parallel_tool_calls": true, "user": "user-1234"}},
  "reasoning": "medium",
  "max_retries": 1,
  "timeout": {"total_ms": 60000, "first_chunk_ms": 10000, "chunk_ms": 5000},
  "session_id": "sess-0001",
  "include_raw_chunks": false
})";

// Every pass reads the same text. On failure, SkipWithError marks the benchmark with the reader's
// own message instead of a timing.
void BM_ReadGenerateTextOptions(benchmark::State& state) {
  for (auto _ : state) {
    auto r = welko::core::read_generate_text_options(kOptions);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Iterations times the text length gives the bytes-per-second figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kOptions.size()));
}
// No unit is set, so times are reported in nanoseconds.
BENCHMARK(BM_ReadGenerateTextOptions);

void BM_SerializeTextDelta(benchmark::State& state) {
  // The part is built once, outside the loop, so only its serialisation is timed.
  const welko::core::StreamPart part =
      welko::core::StreamPart::TextDelta{"0", "The quick brown fox jumps over the lazy dog.", {}};
  std::string out;
  for (auto _ : state) {
    // clear keeps the capacity, so after the first pass the serialiser appends into memory that is
    // already allocated.
    out.clear();
    welko::core::serialize_stream_part(part, out);
    benchmark::DoNotOptimize(out.data());
  }
}
// Reported in the default nanoseconds, like the options reader.
BENCHMARK(BM_SerializeTextDelta);

}  // namespace

BENCHMARK_MAIN();
