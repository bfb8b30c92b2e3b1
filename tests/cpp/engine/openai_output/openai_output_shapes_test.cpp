// Writes OpenAI-format outputs as fixture files for tests/python/test_openai_output_shapes.py,
// which checks them with the openai SDK's own types. Runs only when WELKO_OPENAI_SHAPES_DIR names
// the directory to write into; skipped otherwise.

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <fstream>

#include "core/records/stream_part.hpp"
#include "engine/openai_output/openai_chunk_stream.hpp"
#include "engine/openai_output/openai_output.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using C = core::LanguageModelContent;
using core::StreamPart;
using U = core::UnifiedFinishReason;

// Sets the input and output totals with their breakdown fields (input 120 with 20, 100 and 8;
// output 30 with 18 and 12), so the written usage carries non-zero detail values for the SDK to
// parse.
core::Usage full_usage() {
  core::Usage u;
  u.input_tokens = {120, 20, 100, 8, {}, {}};
  u.output_tokens = {30, {}, {}, {}, 18, 12};
  return u;
}

// Only the raw content and finish reason are set. `raw` is the provider's own finish string, which
// is left empty unless given.
core::GenerateTextResult result(std::vector<C> content, U reason = U::Stop,
                                std::optional<std::string> raw = std::nullopt) {
  core::GenerateTextResult r;
  r.raw.content = std::move(content);
  r.raw.finish_reason = {reason, std::move(raw)};
  return r;
}

void write_file(const std::string& path, const std::string& text) {
  // Binary mode writes the text byte for byte, with no newline translation, and replaces any file
  // already at the path.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(OpenAiShapes, WriteFixturesForSdkCheck) {
  const char* dir = std::getenv("WELKO_OPENAI_SHAPES_DIR");
  // An unset or empty variable skips the test, so normal runs write nothing.
  if (!dir || !*dir) GTEST_SKIP() << "WELKO_OPENAI_SHAPES_DIR not set";
  // Files land as completion_<name>.json and chunks_<name>.jsonl under this directory.
  const std::string base = std::string(dir) + "/";

  // One logprob content entry with an empty top_logprobs list.
  boost::json::object logprob_entry{{"token", "Hi"},
                                    {"logprob", -0.25},
                                    {"bytes", boost::json::array{72, 105}},
                                    {"top_logprobs", boost::json::array{}}};
  // Provider metadata under the "openai" key, holding a logprobs object whose refusal is null; it
  // is attached to the "logprobs" completion below.
  boost::json::object openai_meta{
      {"logprobs",
       boost::json::object{{"content", boost::json::array{logprob_entry}}, {"refusal", nullptr}}}};

  std::vector<std::pair<std::string, core::GenerateTextResult>> completions;
  completions.emplace_back("empty", result({}));
  {
    // Two text pieces, a Length finish, full usage, and a response id and model that differ from
    // the "model-arg" passed when building.
    auto r = result({C::Text{"Hello ", {}}, C::Text{"world", {}}}, U::Length);
    r.raw.usage = full_usage();
    r.raw.response = {"chatcmpl-provider", {}, "provider-model"};
    completions.emplace_back("text_usage", std::move(r));
  }
  // Two tool calls, one with object input and one with null input, finishing with ToolCalls.
  completions.emplace_back(
      "tool_calls",
      result({C::ToolCall{
                  "call_1", "get_weather", boost::json::object{{"city", "Paris"}}, {}, {}, {}, {}},
              C::ToolCall{"call_2", "now", nullptr, true, {}, {}, {}}},
             U::ToolCalls));
  // Mixes reasoning, text, an inline byte file and a tool result, finishing with ContentFilter.
  completions.emplace_back(
      "reasoning_file_tool_result",
      result({C::Reasoning{"think", std::nullopt}, C::Text{"see", {}},
              C::File{core::FileData::Data{core::Bytes{1, 2, 3}}, "image/png", {}},
              C::ToolResult{"call_1", "calc", boost::json::object{{"v", 4}}, true, {}, {}, {}}},
             U::ContentFilter));
  {
    auto r = result({C::Text{"Hi", {}}}, U::Error);
    r.raw.provider_metadata = boost::json::object{{"openai", openai_meta}};
    completions.emplace_back("logprobs", std::move(r));
  }
  // The two forms below are ours on purpose and go beyond what the SDK's types accept.
  completions.emplace_back(
      "sdk_rejects_annotation",
      result({C::Text{"t", {}}, C::Source{"s1", "url", "https://example.test", "Example", {}}}));
  // An Other reason that carries the provider's raw finish string "pause_turn".
  completions.emplace_back("sdk_rejects_raw_finish",
                           result({C::Text{"t", {}}}, U::Other, "pause_turn"));
  for (const auto& [name, r] : completions) {
    // Every completion is built with "model-arg" as the model argument.
    write_file(base + "completion_" + name + ".json",
               serialize_chat_completion(build_chat_completion(r, "model-arg")));
  }

  // Attaches full_usage, so with include_usage on, the final chunk carries usage.
  auto finish = [](U reason) {
    return StreamPart::Finish{{reason, std::nullopt}, full_usage(), std::nullopt};
  };
  std::vector<std::pair<std::string, std::vector<testing::Item>>> streams;
  // Covers every part kind the chunk stream turns into output, including an Error part before the
  // ToolCalls finish.
  streams.emplace_back(
      "full",
      testing::items(
          StreamPart::StreamStart{},
          StreamPart::ResponseMetadata{"chatcmpl-stream", {}, "provider-model"},
          StreamPart::ReasoningDelta{"r", "hm", std::nullopt},
          StreamPart::TextDelta{"0", "Hel", std::nullopt},
          StreamPart::TextDelta{"0", "lo", std::nullopt},
          StreamPart::ToolInputStart{"call_1", "get_weather", {}, {}, {}, {}},
          StreamPart::ToolInputDelta{"call_1", "{\"city\":", {}},
          StreamPart::ToolInputDelta{"call_1", "\"Paris\"}", {}},
          StreamPart::ToolCall{
              "call_1", "get_weather", boost::json::object{{"city", "Paris"}}, {}, {}, {}, {}},
          StreamPart::ToolCall{"call_2", "now", nullptr, {}, {}, {}, {}},
          StreamPart::Source{"s", "url", "https://example.test", {}, {}},
          StreamPart::Error{core::CoreError::other("provider hiccup")}, finish(U::ToolCalls)));
  // An error item after one text delta, with no Finish part.
  streams.emplace_back("error_item", testing::items(StreamPart::TextDelta{"0", "a", std::nullopt},
                                                    core::CoreError::timeout("chunk gap")));
  // No parts at all, so the output is only the final chunk.
  streams.emplace_back("empty", testing::items());
  for (auto& [name, parts] : streams) {
    // Usage and reasoning are both switched on, so their fields appear in the chunks.
    auto chunks = chat_completion_chunks(testing::scripted_stream(std::move(parts)), "model-arg",
                                         /*include_usage=*/true, /*include_reasoning=*/true);
    // Each chunk is serialized onto its own newline-terminated line, in JSON Lines form.
    std::string lines = testing::run_sync([&]() -> boost::asio::awaitable<std::string> {
      std::string out;
      while (auto c = co_await chunks->next()) out += serialize_chat_completion_chunk(*c) + "\n";
      co_return out;
    }());
    write_file(base + "chunks_" + name + ".jsonl", lines);
  }
}

}  // namespace
}  // namespace welko::engine
