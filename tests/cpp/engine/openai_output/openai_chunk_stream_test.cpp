#include "engine/openai_output/openai_chunk_stream.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using core::StreamPart;
using testing::Item;
using testing::items;
using Chunks = std::vector<std::string>;

// Runs the chunk stream over `parts` and returns every chunk as JSON with generated ids and
// created values replaced by ID and T, so expectations stay readable. With `fail_after`, the
// reader fails the stream (a timeout "slow") once it has read that many chunks.
Chunks run(std::vector<Item> parts, bool include_usage = false, bool include_reasoning = false,
           std::shared_ptr<testing::StreamProbe> probe = nullptr, int fail_after = -1) {
  auto chunks = chat_completion_chunks(testing::scripted_stream(std::move(parts), probe), "m",
                                       include_usage, include_reasoning);
  auto raw = testing::run_sync([&]() -> boost::asio::awaitable<Chunks> {
    Chunks out;
    while (auto c = co_await chunks->next()) {
      out.push_back(serialize_chat_completion_chunk(*c));
      if (static_cast<int>(out.size()) == fail_after)
        chunks->fail(core::CoreError::timeout("slow"));
    }
    co_return out;
  }());
  static const std::regex id_re(R"("id":"chatcmpl-[0-9a-f]{24}")");
  static const std::regex created_re(R"("created":[0-9]+)");
  Chunks out;
  for (auto& s : raw) {
    std::string t = std::regex_replace(s, id_re, R"("id":"ID")");
    out.push_back(std::regex_replace(t, created_re, R"("created":T)"));
  }
  return out;
}

std::string chunk(const std::string& delta, const char* finish = "null",
                  const std::string& id = "ID", const std::string& model = "m") {
  return R"({"id":")" + id + R"(","object":"chat.completion.chunk","created":T,"model":")" + model +
         R"(","choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}";
}
std::string text(const std::string& t) { return chunk(R"({"content":")" + t + R"("})"); }
std::string tool(const std::string& entry) { return chunk(R"({"tool_calls":[)" + entry + "]}"); }
const std::string kRole = chunk(R"({"role":"assistant","content":""})");
const std::string kStop = chunk("{}", R"("stop")");

StreamPart finish(core::UnifiedFinishReason u = core::UnifiedFinishReason::Stop,
                  core::Usage usage = {}) {
  return StreamPart::Finish{{u, std::nullopt}, std::move(usage), std::nullopt};
}
StreamPart delta(std::string t) { return StreamPart::TextDelta{"0", std::move(t), std::nullopt}; }
StreamPart tool_call(const char* id, const char* name, core::JsonValue input) {
  return StreamPart::ToolCall{id, name, std::move(input), {}, {}, {}, {}};
}
StreamPart input_start(const char* id, const char* name) {
  return StreamPart::ToolInputStart{id, name, {}, {}, {}, {}};
}
StreamPart input_delta(const char* id, const char* d) {
  return StreamPart::ToolInputDelta{id, d, {}};
}

TEST(OpenAiChunkStream, FinishOnlyAndEmptyStreams) {
  EXPECT_EQ(run(items(finish(core::UnifiedFinishReason::ToolCalls))),
            Chunks{chunk("{}", R"("tool_calls")")});
  // No Finish: "stop" and no usage, even when asked for.
  EXPECT_EQ(run(items(), /*include_usage=*/true), Chunks{kStop});
}

TEST(OpenAiChunkStream, TextStreamWithMetadataAndUsage) {
  auto probe = std::make_shared<testing::StreamProbe>();
  core::Usage usage;
  usage.input_tokens.total = 3;
  const Chunks out =
      run(items(StreamPart::StreamStart{}, StreamPart::ResponseMetadata{"prov-id", {}, "prov-m"},
                delta("Hel"), delta(""), finish(core::UnifiedFinishReason::Stop, usage),
                delta("never read")),
          /*include_usage=*/true, false, probe);
  const Chunks expected{
      kRole,  // made before the metadata arrived: the generated id
      chunk(R"({"content":"Hel"})", "null", "prov-id", "prov-m"),
      chunk(R"({"content":""})", "null", "prov-id", "prov-m"),
      R"({"id":"prov-id","object":"chat.completion.chunk","created":T,"model":"prov-m",)"
      R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,)"
      R"("completion_tokens":0,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":0},)"
      R"("completion_tokens_details":{}}})"};
  EXPECT_EQ(out, expected);
  // The part after Finish is read once (the part stream's read-on) and never turned into a chunk.
  EXPECT_EQ(probe->items_read, 6);
  EXPECT_TRUE(probe->dropped);
}

TEST(OpenAiChunkStream, ReasoningOnlyWhenAsked) {
  auto parts = items(StreamPart::ReasoningDelta{"r", "think", std::nullopt}, finish());
  EXPECT_EQ(run(parts), Chunks{kStop});
  EXPECT_EQ(run(parts, false, /*include_reasoning=*/true),
            (Chunks{kRole, chunk(R"({"reasoning_content":"think"})"), kStop}));
}

TEST(OpenAiChunkStream, ToolCallIndices) {
  const core::JsonValue input = boost::json::object{{"x", 1}};
  // Started calls keep their index; their ToolCall parts make nothing.
  EXPECT_EQ(
      run(items(input_start("a", "fa"), input_delta("a", "{\"x\""), input_start("b", "fb"),
                tool_call("a", "fa", input), tool_call("b", "fb", input))),
      (Chunks{
          kRole,
          tool(R"({"index":0,"id":"a","type":"function","function":{"name":"fa","arguments":""}})"),
          tool(R"({"index":0,"function":{"arguments":"{\"x\""}})"),
          tool(R"({"index":1,"id":"b","type":"function","function":{"name":"fb","arguments":""}})"),
          kStop}));
  // A delta for a call never started takes an index; its ToolCall then takes the next one.
  EXPECT_EQ(
      run(items(input_delta("c", "{}"), tool_call("c", "fc", input),
                tool_call("d", "fd", nullptr))),
      (Chunks{
          kRole, tool(R"({"index":0,"function":{"arguments":"{}"}})"),
          tool(
              R"({"index":1,"id":"c","type":"function","function":{"name":"fc","arguments":"{\"x\":1}"}})"),
          tool(
              R"({"index":2,"id":"d","type":"function","function":{"name":"fd","arguments":"{}"}})"),
          kStop}));
  // A repeated ToolInputStart keeps its id's index and sends the opening entry again.
  const std::string open_e =
      tool(R"({"index":0,"id":"e","type":"function","function":{"name":"fe","arguments":""}})");
  EXPECT_EQ(run(items(input_start("e", "fe"), input_start("e", "fe"))),
            (Chunks{kRole, open_e, open_e, kStop}));
}

TEST(OpenAiChunkStream, ErrorsBecomeContent) {
  const std::string err = text("[error] request timed out: slow");
  // An Error part: one chunk, the stream goes on, and no role chunk follows it.
  EXPECT_EQ(run(items(StreamPart::Error{core::CoreError::timeout("slow")}, delta("a"), finish())),
            (Chunks{err, text("a"), kStop}));
  // An error item first: error chunk, final chunk, end.
  EXPECT_EQ(run(items(core::CoreError::timeout("slow"), delta("never"))), (Chunks{err, kStop}));
  // An error item after a Finish is never reached.
  EXPECT_EQ(run(items(finish(), core::CoreError::timeout("slow"))), Chunks{kStop});
}

// A reader that failed on the way ends the stream as an error item would, the part stream dropped
// unread; also after the final chunk, which it did not deliver.
TEST(OpenAiChunkStream, AReadersFailureEndsTheStreamWithTheErrorAndTheFinalChunk) {
  const std::string err = text("[error] request timed out: slow");
  struct Case {
    const char* name;
    int fail_after;
    Chunks want;
  };
  const Case cases[] = {
      {"mid-stream", 2, {kRole, text("a"), err, kStop}},
      {"after the final chunk", 4, {kRole, text("a"), text("b"), kStop, err, kStop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<testing::StreamProbe>();
    EXPECT_EQ(run(items(delta("a"), delta("b"), finish(), delta("never")), false, false, probe,
                  c.fail_after),
              c.want);
    EXPECT_TRUE(probe->dropped);
    EXPECT_LE(probe->items_read, 3);
  }
}

TEST(OpenAiChunkStream, ContentFromOtherParts) {
  EXPECT_EQ(
      run(items(StreamPart::Source{"s", "url", std::nullopt, std::nullopt, std::nullopt},
                StreamPart::Source{"s", "url", "https://u.test", std::nullopt, std::nullopt},
                StreamPart::ToolResult{"c", "calc", 4, true, {}, {}, {}},
                StreamPart::File{core::FileData::Url{"https://f.test/x.png"}, "image/png", {}})),
      (Chunks{kRole, text("https://u.test"), text("[tool result: calc] 4"),
              text("https://f.test/x.png"), kStop}));
}

}  // namespace
}  // namespace welko::engine
