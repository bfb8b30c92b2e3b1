// Chat adapter hot paths: building the body of a long prompt with tools, and decoding a long
// stream of chunks (SSE framing, JSON parsing, chunk reading, part mapping) on one core.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/call_options.hpp"
#include "core/records/stream_part.hpp"
#include "providers/openai/chat_body.hpp"
#include "providers/openai/chat_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

using welko::core::ContentPart;
using welko::core::Role;

// Builds a prompt of exactly `messages` entries: a system message, then rounds of a user question
// followed by an assistant reply.
welko::core::CallOptions long_prompt(int messages) {
  welko::core::CallOptions o;
  o.prompt.push_back({Role::System,
                      {ContentPart::Text{"You are a helpful assistant.", std::nullopt}},
                      std::nullopt});
  // A round adds two messages, or three when i % 4 == 3, so the count can overshoot. For messages
  // = 200: each group of four rounds adds 9, giving 1 + 9·22 = 199 after i = 87. Round 88 then
  // adds 2 more, making 201.
  for (int i = 0; o.prompt.size() < static_cast<std::size_t>(messages); ++i) {
    const std::string n = std::to_string(i);
    o.prompt.push_back(
        {Role::User,
         {ContentPart::Text{"Question " + n + ": what is the weather like in city number " + n +
                                " today, and should I take an umbrella?",
                            std::nullopt}},
         std::nullopt});
    // In every fourth round the assistant answers with a tool call, followed by a tool message
    // carrying its result. Both share the id "call_<n>", so the pair matches.
    if (i % 4 == 3) {
      o.prompt.push_back(
          {Role::Assistant,
           {ContentPart::ToolCall{"call_" + n, "weather", boost::json::object{{"city", "c" + n}},
                                  std::nullopt, std::nullopt}},
           std::nullopt});
      o.prompt.push_back({Role::Tool,
                          {ContentPart::ToolResult{
                              "call_" + n, boost::json::object{{"temp", 20 + i % 10}}, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                          std::nullopt});
    } else {
      o.prompt.push_back(
          {Role::Assistant,
           {ContentPart::Text{"It is sunny in city " + n + "; no umbrella needed.", std::nullopt}},
           std::nullopt});
    }
  }
  // Trims any overshoot. In the 200 example this drops the last assistant reply, leaving the final
  // user question unanswered.
  o.prompt.resize(static_cast<std::size_t>(messages));
  o.tools = welko::bench::eight_function_tools();
  o.temperature = 0.7;
  o.max_output_tokens = 1024;
  return o;
}

// Build plus the compact text the transport sends.
void BM_BuildBody200Messages(benchmark::State& state) {
  // Options and profile are built once, so each pass times only building the body and writing it.
  const welko::core::CallOptions options = long_prompt(200);
  const welko::providers::ProviderProfile profile;
  std::string text;
  for (auto _ : state) {
    auto body = welko::providers::openai::build_openai_chat_body("gpt-4o", options, false, "openai",
                                                                 profile);
    // clear keeps capacity, so writing reuses the previous pass's buffer.
    text.clear();
    welko::core::json::write_value(text, body->body);
    benchmark::DoNotOptimize(text.data());
  }
  // Reports the size of the body written in the last pass.
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BuildBody200Messages)->Unit(benchmark::kMicrosecond);

// Each chunk is one SSE event, "data: <json>" followed by a blank line, whose delta content is
// "tok<i> ". A closing chunk with an empty delta and finish_reason "stop" follows, then the [DONE]
// event.
std::string stream_text(int chunks) {
  std::string out;
  for (int i = 0; i < chunks; ++i) {
    out +=
        R"(data: {"id":"chatcmpl-AbCdEf123","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":"tok)";
    out += std::to_string(i);
    out += R"( "},"logprobs":null,"finish_reason":null}]})";
    out += "\n\n";
  }
  out +=
      R"(data: {"id":"chatcmpl-AbCdEf123","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  out += "\n\ndata: [DONE]\n\n";
  return out;
}

void BM_DecodeStream10kChunks(benchmark::State& state) {
  constexpr int kChunks = 10000;
  const std::string body = stream_text(kChunks);
  std::size_t parts = 0;
  for (auto _ : state) {
    // A new decoder per pass ensures no state carries over from the previous stream.
    welko::providers::openai::OpenAIChatStreamState decoder(std::nullopt, false);
    // The body arrives in 16 KiB reads, as a socket would hand it over.
    parts = welko::bench::decode_sse(body, decoder);
    benchmark::DoNotOptimize(parts);
  }
  // Only the content chunks are counted as items; the closing chunk and [DONE] are not.
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_DecodeStream10kChunks)->Unit(benchmark::kMillisecond);

// The same stream through the part stream the model hands out (SSE decoder, one coroutine step
// per part), driven on one thread.
void BM_PartStream10kChunks(benchmark::State& state) {
  constexpr int kChunks = 10000;
  const std::string body = stream_text(kChunks);
  std::size_t parts = 0;
  for (auto _ : state) {
    parts = welko::bench::drain_part_stream(
        body, [](auto decoder) -> boost::asio::awaitable<welko::core::StreamPartStreamPtr> {
          // The first event is awaited before openai_chat_stream_events receives the decoder
          // together with that event.
          auto first = co_await decoder->next();
          co_return welko::providers::openai::openai_chat_stream_events(
              std::move(decoder), std::move(first), {}, std::nullopt, false);
        });
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_PartStream10kChunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
