// Chat adapter hot paths: building the body of a long prompt with tools, and decoding a long
// stream of chunks (SSE framing, JSON parsing, chunk reading, part mapping) on one core.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/call_options.hpp"
#include "core/records/stream_part.hpp"
#include "providers/openai/chat_body.hpp"
#include "providers/openai/chat_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

using welko::core::ContentPart;
using welko::core::Role;

welko::core::CallOptions long_prompt(int messages) {
  welko::core::CallOptions o;
  o.prompt.push_back({Role::System,
                      {ContentPart::Text{"You are a helpful assistant.", std::nullopt}},
                      std::nullopt});
  for (int i = 0; o.prompt.size() < static_cast<std::size_t>(messages); ++i) {
    const std::string n = std::to_string(i);
    o.prompt.push_back(
        {Role::User,
         {ContentPart::Text{"Question " + n + ": what is the weather like in city number " + n +
                                " today, and should I take an umbrella?",
                            std::nullopt}},
         std::nullopt});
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
  o.prompt.resize(static_cast<std::size_t>(messages));
  std::vector<welko::core::Tool> tools;
  for (int t = 0; t < 8; ++t) {
    tools.push_back(welko::core::FunctionTool{
        "tool_" + std::to_string(t), "Looks something up",
        boost::json::object{
            {"type", "object"},
            {"properties", boost::json::object{{"city", boost::json::object{{"type", "string"}}}}},
            {"required", boost::json::array{"city"}}},
        true, std::nullopt, std::nullopt});
  }
  o.tools = std::move(tools);
  o.temperature = 0.7;
  o.max_output_tokens = 1024;
  return o;
}

// Build plus the compact text the transport sends.
void BM_BuildBody200Messages(benchmark::State& state) {
  const welko::core::CallOptions options = long_prompt(200);
  const welko::providers::ProviderProfile profile;
  std::string text;
  for (auto _ : state) {
    auto body = welko::providers::openai::build_openai_chat_body("gpt-4o", options, false, "openai",
                                                                 profile);
    text.clear();
    welko::core::json::write_value(text, body->body);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BuildBody200Messages)->Unit(benchmark::kMicrosecond);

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
    welko::transport::SseFramer framer;
    welko::providers::openai::OpenAIChatStreamState decoder(std::nullopt, false);
    std::vector<welko::core::StreamPart> out;
    out.reserve(8);
    parts = 0;
    // The body arrives in 16 KiB reads, as a socket would hand it over.
    bool open = true;
    for (std::size_t at = 0; at < body.size() && open; at += 16384) {
      framer.push(std::string_view(body).substr(at, 16384));
      while (open) {
        auto item = framer.next_item();
        if (!item) break;
        if (auto* event = std::get_if<welko::transport::SseEvent>(&*item)) {
          open = decoder.on_event(event->data, out);
        }
        parts += out.size();
        out.clear();
      }
    }
    decoder.close(out);
    parts += out.size();
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_DecodeStream10kChunks)->Unit(benchmark::kMillisecond);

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

// The same stream through the part stream the model hands out (SSE decoder, one coroutine step
// per part), driven on one thread.
void BM_PartStream10kChunks(benchmark::State& state) {
  constexpr int kChunks = 10000;
  const std::string body = stream_text(kChunks);
  std::size_t parts = 0;
  for (auto _ : state) {
    boost::asio::io_context ctx(1);
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          auto decoder =
              std::make_unique<welko::transport::SseDecoder>(std::make_unique<CannedBody>(body));
          auto first = co_await decoder->next();
          auto stream = welko::providers::openai::openai_chat_stream_events(
              std::move(decoder), std::move(first), {}, std::nullopt, false);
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
BENCHMARK(BM_PartStream10kChunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
