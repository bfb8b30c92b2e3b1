// Cohere chat adapter hot paths on one core: decoding a long v2 stream (SSE framing, event
// reading, part mapping), the same through the part stream the model hands out, a tool call whose
// arguments arrive one byte per event (must stay linear), and building a long request body.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/call_options.hpp"
#include "core/records/stream_part.hpp"
#include "providers/cohere/chat_body.hpp"
#include "providers/cohere/chat_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

using welko::core::ContentPart;
using welko::core::Role;

using welko::bench::append_sse_event;

// message-start, content-start, `deltas` content-delta events, content-end, message-end: the
// framing the service uses (an "event:" line and a "data:" line per event).
std::string text_stream(int deltas) {
  std::string out;
  append_sse_event(
      out, "message-start",
      R"({"id":"29f14a5a-11de-4cae-9800-25e4747408ea","type":"message-start","delta":)"
      R"({"message":{"role":"assistant","content":[],"tool_plan":"","tool_calls":[],"citations":[]}}})");
  append_sse_event(
      out, "content-start",
      R"({"type":"content-start","index":0,"delta":{"message":{"content":{"type":"text","text":""}}}})");
  for (int i = 0; i < deltas; ++i) {
    append_sse_event(
        out, "content-delta",
        R"({"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"tok)" +
            std::to_string(i) + R"( "}}},"logprobs":null})");
  }
  append_sse_event(out, "content-end", R"({"type":"content-end","index":0})");
  append_sse_event(
      out, "message-end",
      R"({"type":"message-end","delta":{"finish_reason":"COMPLETE","usage":{"billed_units":)"
      R"({"input_tokens":3,"output_tokens":2},"tokens":{"input_tokens":69,"output_tokens":2}}}})");
  return out;
}

// One tool call whose arguments come one byte per tool-call-delta event.
std::string tool_stream(int deltas) {
  std::string out;
  append_sse_event(
      out, "tool-call-start",
      R"({"type":"tool-call-start","index":0,"delta":{"message":{"tool_calls":{"id":"c1",)"
      R"("type":"function","function":{"name":"f","arguments":"{\"a\":\""}}}}})");
  for (int i = 0; i < deltas; ++i) {
    append_sse_event(
        out, "tool-call-delta",
        R"({"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":{"arguments":"x"}}}}})");
  }
  append_sse_event(
      out, "tool-call-delta",
      R"({"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":{"arguments":"\"}"}}}}})");
  append_sse_event(out, "tool-call-end", R"({"type":"tool-call-end","index":0})");
  append_sse_event(out, "message-end",
                   R"({"type":"message-end","delta":{"finish_reason":"TOOL_CALL"}})");
  return out;
}

// Frames `body` in 16 KiB reads (as a socket hands it over) and decodes every event; the parts
// made. One synchronous pass, no coroutine.
std::size_t decode(const std::string& body) {
  welko::providers::cohere::CohereStreamState state;
  return welko::bench::decode_sse(body, state);
}

void BM_DecodeStream10kEvents(benchmark::State& state) {
  constexpr int kDeltas = 10000;
  const std::string body = text_stream(kDeltas);
  std::size_t parts = 0;
  for (auto _ : state) {
    parts = decode(body);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_DecodeStream10kEvents)->Unit(benchmark::kMillisecond);

// Arguments of 10,000 and 100,000 one-byte pieces: the time per piece must not grow with the
// count (the arguments are appended to one text; nothing is re-read or copied per piece).
void BM_ToolArgumentBytes(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  const std::string body = tool_stream(deltas);
  std::size_t parts = 0;
  for (auto _ : state) {
    parts = decode(body);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * deltas);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_ToolArgumentBytes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same 10,000 events through the part stream the model hands out (SSE decoder, one coroutine
// step per part), driven on one thread.
void BM_PartStream10kEvents(benchmark::State& state) {
  constexpr int kDeltas = 10000;
  const std::string body = text_stream(kDeltas);
  std::size_t parts = 0;
  for (auto _ : state) {
    parts = welko::bench::drain_part_stream(
        body, [](auto decoder) -> boost::asio::awaitable<welko::core::StreamPartStreamPtr> {
          co_return welko::providers::cohere::cohere_chat_stream_events(std::move(decoder), {});
        });
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_PartStream10kEvents)->Unit(benchmark::kMillisecond);

// 200 messages (texts, tool calls and results) with 8 tools, plus the compact text sent.
void BM_BuildBody200Messages(benchmark::State& state) {
  welko::core::CallOptions o;
  o.prompt.push_back({Role::System,
                      {ContentPart::Text{"You are a helpful assistant.", std::nullopt}},
                      std::nullopt});
  for (int i = 0; o.prompt.size() < 200; ++i) {
    const std::string n = std::to_string(i);
    o.prompt.push_back(
        {Role::User,
         {ContentPart::Text{"Question " + n + ": the weather in city " + n + "?", std::nullopt}},
         std::nullopt});
    o.prompt.push_back(
        {Role::Assistant,
         {ContentPart::ToolCall{"call_" + n, "weather", boost::json::object{{"city", "c" + n}},
                                std::nullopt, std::nullopt}},
         std::nullopt});
    o.prompt.push_back(
        {Role::Tool,
         {ContentPart::ToolResult{"call_" + n, boost::json::object{{"temp", 20}}, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
         std::nullopt});
  }
  o.prompt.resize(200);
  std::vector<welko::core::Tool> tools;
  for (int t = 0; t < 8; ++t) {
    tools.push_back(welko::core::FunctionTool{"tool_" + std::to_string(t), "Looks something up",
                                              boost::json::object{{"type", "object"}}, true,
                                              std::nullopt, std::nullopt});
  }
  o.tools = std::move(tools);
  o.temperature = 0.7;
  std::string text;
  for (auto _ : state) {
    auto body = welko::providers::cohere::build_cohere_chat_body("command-a-03-2025", o, false);
    text.clear();
    welko::core::json::write_value(text, body.body);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BuildBody200Messages)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
