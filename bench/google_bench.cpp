// Gemini adapter hot paths on one core: reading a 20 MB generateContent body into the result
// (one pass into the records, then the content mapping), and decoding a 10,000-event stream
// (SSE framing, chunk reading, part mapping), also through the part stream the model hands out.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/records/stream_part.hpp"
#include "providers/google/gemini_response.hpp"
#include "providers/google/gemini_stream.hpp"
#include "providers/google/gemini_wire.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

namespace g = welko::providers::google;

// A body of about `bytes` bytes: many text, thought and function-call parts, grounding chunks and
// usage, in the shape the service sends.
std::string big_body(std::size_t bytes) {
  // Parts are appended in a fixed cycle of four kinds until the joined text reaches `bytes`. The
  // check runs before each part, so the text overshoots by at most one part, and the wrapper is
  // added after the loop.
  std::string parts;
  for (int i = 0; parts.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    if (i) parts += ",";
    switch (i % 4) {
      case 0:
        parts +=
            R"({"text":"Paragraph )" + n +
            R"( of the answer: the weather is mild, with a light breeze from the west and a \"chance\" of rain later in the day.\n"})";
        break;
      case 1:
        parts +=
            R"({"text":"Thinking about step )" + n +
            R"( of the plan before answering.","thought":true,"thoughtSignature":"c2lnbmF0dXJlLW9mLXRoZS10aG91Z2h0LXBhcnQ="})";
        break;
      case 2:
        parts += R"({"functionCall":{"id":"fc-)" + n +
                 R"(","name":"get_weather","args":{"city":"Paris","days":3,"units":"metric"}}})";
        break;
      default:
        parts += R"({"text":"Unicode too: caf\u00e9, na\u00efve, \u4e2d\u6587 )" + n + R"("})";
        break;
    }
  }
  // The parts are wrapped in one candidate along with safety ratings, grounding and usage
  // metadata. read_body relies on candidates[0] and usageMetadata being present.
  return R"({"candidates":[{"content":{"parts":[)" + parts +
         R"(],"role":"model"},"finishReason":"STOP","index":0,"safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT","probability":"NEGLIGIBLE"}],)"
         R"("groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://example.com","title":"Example"}}]}}],)"
         R"("usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":500000,"totalTokenCount":501000},)"
         R"("modelVersion":"gemini-2.5-pro","responseId":"resp-bench"})";
}

// Image output: a few inline-data parts of megabytes of Base64 each, with a caption.
std::string inline_data_body(std::size_t bytes) {
  std::string parts = R"({"text":"Here are the images you asked for."})";
  // Four payloads of bytes / 4 characters each; for 20 MiB that is 5,242,880 characters per image,
  // plus the caption and the wrapper.
  const std::size_t each = bytes / 4;
  for (int i = 0; i < 4; ++i) {
    std::string data;
    data.reserve(each);
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 7 is coprime to 64, so every 64 consecutive characters run through the whole alphabet.
    // Adding i shifts the starting character, so the four payloads differ.
    for (std::size_t k = 0; k < each; ++k) data.push_back(kAlphabet[(k * 7 + i) % 64]);
    parts += R"(,{"inlineData":{"mimeType":"image/png","data":")" + data + R"("}})";
  }
  return R"({"candidates":[{"content":{"parts":[)" + parts +
         R"(],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5160,"totalTokenCount":5170},"modelVersion":"gemini-2.5-flash-image","responseId":"resp-image"})";
}

void read_body(benchmark::State& state, const std::string& body) {
  std::size_t items = 0;
  for (auto _ : state) {
    auto response = g::deserialize_generate_content_response(body);
    // A body that fails to deserialize stops the benchmark with its error message, rather than
    // timing a failed read.
    if (!response.ok()) {
      state.SkipWithError(response.error().message().c_str());
      break;
    }
    g::CandidateConversion content =
        g::convert_gemini_candidate_content(std::move(response->candidates[0]));
    // usage_metadata is dereferenced without a check; both bodies built here include
    // usageMetadata.
    welko::core::Usage usage = g::convert_gemini_usage(*response->usage_metadata);
    // items keeps the content count from the last iteration, which is the same each time since the
    // body does not change.
    items = content.content.size();
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["items"] = static_cast<double>(items);
}

// 180,000 small parts (text, thoughts with signatures, function calls): the allocation-bound case.
void BM_ReadGenerateBody20MBSmallParts(benchmark::State& state) {
  // 20u << 20 is 20 MiB; big_body stops just past it.
  read_body(state, big_body(20u << 20));
}
BENCHMARK(BM_ReadGenerateBody20MBSmallParts)->Unit(benchmark::kMillisecond);

void BM_ReadGenerateBody20MBInlineData(benchmark::State& state) {
  read_body(state, inline_data_body(20u << 20));
}
BENCHMARK(BM_ReadGenerateBody20MBInlineData)->Unit(benchmark::kMillisecond);

// Each event is a single data line ended by CRLF CRLF, with no event line. One closing chunk with
// empty text and finishReason STOP follows, so the body holds events + 1 events.
std::string stream_body(int events) {
  std::string out;
  for (int i = 0; i < events; ++i) {
    out += R"(data: {"candidates":[{"content":{"parts":[{"text":"tok)";
    out += std::to_string(i);
    out +=
        R"( "}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":)";
    out += std::to_string(i);
    out += R"(,"totalTokenCount":)";
    out += std::to_string(i + 12);
    out += R"(},"modelVersion":"gemini-2.5-flash","responseId":"resp-stream"})";
    out += "\r\n\r\n";
  }
  out +=
      R"(data: {"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP"}]})";
  out += "\r\n\r\n";
  return out;
}

void BM_DecodeStream10kEvents(benchmark::State& state) {
  constexpr int kEvents = 10000;
  const std::string body = stream_body(kEvents);
  std::size_t parts = 0;
  for (auto _ : state) {
    // A fresh state is made per iteration, so nothing from the previous decode carries over.
    g::GeminiStreamState decoder(g::GeminiFlavor::Gemini);
    // The body arrives in 16 KiB reads, as a socket would hand it over.
    parts = welko::bench::decode_sse(body, decoder);
    benchmark::DoNotOptimize(parts);
  }
  // Items count the 10,000 text events; the closing STOP chunk is left out.
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_DecodeStream10kEvents)->Unit(benchmark::kMillisecond);

void BM_PartStream10kEvents(benchmark::State& state) {
  constexpr int kEvents = 10000;
  const std::string body = stream_body(kEvents);
  std::size_t parts = 0;
  for (auto _ : state) {
    // The same body goes through the part stream here. The io_context and SSE decoder are set up
    // inside each call and are timed along with it.
    parts = welko::bench::drain_part_stream(
        body, [](auto decoder) -> boost::asio::awaitable<welko::core::StreamPartStreamPtr> {
          co_return g::gemini_chat_stream_events(std::move(decoder), g::GeminiFlavor::Gemini, {},
                                                 std::nullopt);
        });
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_PartStream10kEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
