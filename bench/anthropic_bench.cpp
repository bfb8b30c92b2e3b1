// Anthropic adapter hot paths on one core: building the body of a long prompt with tools, decoding
// a long Messages stream (SSE framing, event parse, read, part mapping), tool input arriving as
// many one-byte fragments, and signing a request body with SigV4.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/call_options.hpp"
#include "core/records/stream_part.hpp"
#include "providers/anthropic/request_body.hpp"
#include "providers/anthropic/stream_events.hpp"
#include "providers/aws/sigv4.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

using welko::core::ContentPart;
using welko::core::Role;

// Builds a prompt of exactly `messages` messages. It starts with one system message, then adds a
// user question on each loop pass, answered either by assistant text or by an assistant tool call
// with its tool result. Each pass therefore adds two or three messages.
welko::core::CallOptions long_prompt(int messages) {
  welko::core::CallOptions o;
  o.prompt.push_back({Role::System,
                      {ContentPart::Text{"You are a helpful assistant.", std::nullopt}},
                      std::nullopt});
  // The size is only checked between passes, so the last pass can overshoot. For 200, each run of
  // four indices adds 2+2+2+3 = 9 messages, so after index 87 there are 1 + 22*9 = 199. Index 88
  // then adds two more to reach 201, and the resize below drops that trailing assistant answer.
  for (int i = 0; o.prompt.size() < static_cast<std::size_t>(messages); ++i) {
    const std::string n = std::to_string(i);
    o.prompt.push_back(
        {Role::User,
         {ContentPart::Text{"Question " + n + ": what is the weather like in city number " + n +
                                " today, and should I take an umbrella?",
                            std::nullopt}},
         std::nullopt});
    // Indices 3, 7, 11, … answer with a tool round trip. The call and result share the id
    // "call_<i>", and the reported temperature cycles through 20 to 29.
    if (i % 4 == 3) {
      o.prompt.push_back(
          {Role::Assistant,
           {ContentPart::ToolCall{"call_" + n, "weather", boost::json::object{{"city", "c" + n}},
                                  std::nullopt, std::nullopt}},
           std::nullopt});
      o.prompt.push_back(
          {Role::Tool,
           {ContentPart::ToolResult{
               "call_" + n,
               boost::json::object{{"type", "json"}, {"value", {{"temp", 20 + i % 10}}}},
               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
           std::nullopt});
    } else {
      o.prompt.push_back(
          {Role::Assistant,
           {ContentPart::Text{"It is sunny in city " + n + "; no umbrella needed.", std::nullopt}},
           std::nullopt});
    }
  }
  o.prompt.resize(static_cast<std::size_t>(messages));
  o.tools = welko::bench::eight_function_tools();
  o.temperature = 0.7;
  o.max_output_tokens = 1024;
  return o;
}

// Build plus the compact text the transport sends.
void BM_BuildBody200Messages8Tools(benchmark::State& state) {
  // The prompt is built once, outside the timed loop, so each iteration times only
  // build_anthropic_request and the writing of its body.
  const welko::core::CallOptions options = long_prompt(200);
  std::string text;
  for (auto _ : state) {
    auto request =
        welko::providers::anthropic::build_anthropic_request("claude-sonnet-4-5", options, false);
    // clear keeps the string's capacity, so after the first iteration the body is written into an
    // already grown buffer.
    text.clear();
    welko::core::json::write_value(text, request->body);
    benchmark::DoNotOptimize(text.data());
  }
  // This is the size written by the final iteration; every iteration writes the same body from the
  // same options.
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BuildBody200Messages8Tools)->Unit(benchmark::kMicrosecond);

// One event whose type is the JSON's leading "type" member.
std::string event(const std::string& json) {
  std::string out;
  // The event name comes from the JSON text itself. `{"type":"` is 9 characters, so the name
  // starts at offset 9 and ends at the next quote. For `{"type":"message_stop"}` that quote is at
  // 21, which gives the 12 characters "message_stop". The JSON must begin with exactly that
  // prefix, with no spaces.
  welko::bench::append_sse_event(out, json.substr(9, json.find('"', 9) - 9), json);
  return out;
}

// message_start, one text block of `deltas` deltas, message_delta, message_stop.
std::string text_stream(int deltas) {
  // The stream holds deltas + 5 events: message_start, content_block_start, the deltas,
  // content_block_stop, message_delta and message_stop.
  std::string out = event(
      R"({"type":"message_start","message":{"id":"msg_01AbCdEf","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}})");
  out += event(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < deltas; ++i) {
    out += event(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tok)" +
        std::to_string(i) + R"( "}})");
  }
  out += event(R"({"type":"content_block_stop","index":0})");
  out += event(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})");
  out += event(R"({"type":"message_stop"})");
  return out;
}

// One tool_use block whose input arrives as `fragments` one-byte partial_json fragments.
std::string fragment_stream(int fragments) {
  std::string out = event(
      R"({"type":"message_start","message":{"id":"msg_01","model":"claude","usage":{"input_tokens":1,"output_tokens":1}}})");
  out += event(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})");
  // {"a":"xxxx..."} spelled one byte per event.
  std::string input =
      R"({"a":")" + std::string(static_cast<std::size_t>(fragments - 8), 'x') + R"("})";
  // The input is 6 + (fragments - 8) + 2 = fragments characters long, so each character becomes
  // one delta event and the stream holds fragments + 3 events. fragments must be at least 8 for
  // the repeat count to stay non-negative.
  for (char c : input) {
    // A quote must travel escaped inside the partial_json string value, so it becomes a backslash
    // followed by a quote. Braces, the colon and letters go through as they are.
    std::string piece = c == '"' ? "\\\"" : std::string(1, c);
    out += event(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
        piece + R"("}})");
  }
  out += event(R"({"type":"content_block_stop","index":0})");
  out += event(R"({"type":"message_stop"})");
  return out;
}

// Framing, parse, read and mapping of one body fed in 16 KiB reads; returns the parts made.
std::size_t decode(const std::string& body) {
  // A fresh state is made on each call, so every iteration decodes the whole body with nothing
  // carried over from the previous one.
  welko::providers::anthropic::AnthropicStreamState state({});
  return welko::bench::decode_sse(body, state);
}

void BM_DecodeStream10kEvents(benchmark::State& state) {
  constexpr int kDeltas = 10000;
  // text_stream adds five framing events to its deltas, which is why the delta count is kDeltas -
  // 5.
  const std::string body = text_stream(kDeltas - 5);  // 10,000 events in all
  std::size_t parts = 0;
  for (auto _ : state) {
    parts = decode(body);
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_DecodeStream10kEvents)->Unit(benchmark::kMillisecond);

// Linear in the total size: the per-fragment cost stays flat from 25,000 to 100,000 fragments.
void BM_PartialJsonFragments(benchmark::State& state) {
  const int fragments = static_cast<int>(state.range(0));
  const std::string body = fragment_stream(fragments);
  for (auto _ : state) benchmark::DoNotOptimize(decode(body));
  // Items are fragments, so the reported rate is per fragment and can be compared across the three
  // sizes.
  state.SetItemsProcessed(state.iterations() * fragments);
}
BENCHMARK(BM_PartialJsonFragments)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// The same stream through the part stream the model hands out, one coroutine step per part.
void BM_PartStream10kEvents(benchmark::State& state) {
  // 9,995 deltas plus the five framing events give the 10,000 events counted below, the same body
  // as BM_DecodeStream10kEvents.
  const std::string body = text_stream(9995);
  std::size_t parts = 0;
  for (auto _ : state) {
    // drain_part_stream creates its own io_context and SSE decoder on every call, so their setup
    // is part of the measured time.
    parts = welko::bench::drain_part_stream(
        body, [](auto decoder) -> boost::asio::awaitable<welko::core::StreamPartStreamPtr> {
          co_return welko::providers::anthropic::anthropic_stream_events({}, std::move(decoder),
                                                                         {});
        });
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_PartStream10kEvents)->Unit(benchmark::kMillisecond);

void BM_Sigv4Sign4KiB(benchmark::State& state) {
  const welko::providers::aws::AwsCredentials creds{
      "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", std::nullopt};
  const std::string body(4096, 'x');
  const welko::providers::aws::HeaderEntries headers{{"anthropic-version", "2023-06-01"}};
  // A fixed instant is passed to sigv4_sign_at, so every iteration signs identical input and the
  // result does not depend on the clock.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1772360100));
  for (auto _ : state) {
    auto signed_headers = welko::providers::aws::sigv4_sign_at(
        creds, "aws-external-anthropic", "POST",
        "https://aws-external-anthropic.us-east-1.api.aws/v1/messages", body, headers, now);
    benchmark::DoNotOptimize(signed_headers.data());
  }
}
BENCHMARK(BM_Sigv4Sign4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
