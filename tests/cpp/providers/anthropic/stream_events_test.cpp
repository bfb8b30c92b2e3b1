#include "providers/anthropic/stream_events.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "support/json_text.hpp"

namespace welko::providers::anthropic {
namespace {

// Runs the events through a fresh state; "END" stands for the body ending, "ERR:x" for a decoder
// failure. Returns the parts as one JSON text per line.
std::string run(std::vector<std::string> events, ToolNameMapping mapping = {}) {
  AnthropicStreamState state(std::move(mapping));
  std::vector<core::StreamPart> out;
  bool open = true;
  for (const std::string& e : events) {
    if (!open) break;
    if (e == "END") {
      state.on_body_end(out);
      open = false;
    } else if (e.starts_with("ERR:")) {
      state.on_decoder_error(e.substr(4), out);
      open = false;
    } else {
      open = state.on_event(e, out);
    }
  }
  state.close(out);
  std::string text;
  for (const auto& p : out) text += core::serialize_stream_part(p) + "\n";
  return text;
}

constexpr const char* kStart =
    R"({"type":"message_start","message":{"id":"m1","model":"c","usage":{"input_tokens":3,"output_tokens":1}}})";
constexpr const char* kStop = R"({"type":"message_stop"})";
constexpr const char* kStopFinish =
    R"({"Finish":{"finish_reason":{"unified":"stop","raw":null},"usage":{"input_tokens":{"total":3,"no_cache":3,"cache_read":0,"cache_write":0},"output_tokens":{"total":1},"raw":{"input_tokens":3,"output_tokens":1,"output_tokens_details":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":null}},"provider_metadata":null}})"
    "\n";
constexpr const char* kMeta = R"({"ResponseMetadata":{"id":"m1","timestamp":null,"model_id":"c"}})"
                              "\n";

std::string block_start(int index, const char* block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + block + "}";
}
std::string delta(int index, const char* d) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + d +
         "}";
}
std::string stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}

TEST(AnthropicStreamState, BlockSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string parts;  // between ResponseMetadata and the stop Finish
  };
  const Case kCases[] = {
      {"text block without delta yields nothing",
       {block_start(0, R"({"type":"text","text":"ignored"})"), stop(0)},
       ""},
      {"delta for a block never started",
       {delta(4, R"({"text":"x"})"), stop(4)},
       R"({"TextDelta":{"id":"4","delta":"x"}})"
       "\n"},
      {"tool use without fragments, empty fragment dropped",
       {block_start(1, R"({"type":"tool_use","id":"t","name":"f","input":{"a":1}})"),
        delta(1, R"({"partial_json":""})"), stop(1)},
       R"({"ToolInputStart":{"id":"t","tool_name":"f"}})"
       "\n"
       R"({"ToolInputEnd":{"id":"t"}})"
       "\n"
       R"({"ToolCall":{"tool_call_id":"t","tool_name":"f","input":{}}})"
       "\n"},
      {"thinking with only a signature yields nothing",
       {block_start(0, R"({"type":"thinking","thinking":""})"), delta(0, R"({"signature":"s"})"),
        stop(0)},
       ""},
      {"thinking signature fragments joined, one delta carries two members",
       {block_start(2, R"({"type":"thinking","thinking":""})"),
        delta(2, R"({"thinking":"a","signature":"s1"})"), delta(2, R"({"signature":"s2"})"),
        stop(2)},
       R"({"ReasoningStart":{"id":"2","provider_metadata":null}})"
       "\n"
       R"({"ReasoningDelta":{"id":"2","delta":"a","provider_metadata":null}})"
       "\n"
       R"({"ReasoningEnd":{"id":"2","provider_metadata":{"anthropic":{"signature":"s1s2"}}}})"
       "\n"},
      {"a server tool's fragments are joined, the call comes at its stop; its name is mapped",
       {block_start(0, R"({"type":"server_tool_use","id":"s","name":"web_fetch","input":{}})"),
        delta(0, R"({"partial_json":""})"), delta(0, R"({"partial_json":"{\"u\":"})"),
        delta(0, R"({"partial_json":"1}"})"), stop(0)},
       R"({"ToolCall":{"tool_call_id":"s","tool_name":"fetcher","input":{"u":1},"provider_executed":true}})"
       "\n"},
      {"a server tool without fragments, or with fragments that do not parse, keeps its start's "
       "input",
       {block_start(0, R"({"type":"server_tool_use","id":"s","name":"x","input":{"u":1}})"),
        stop(0),
        block_start(1, R"({"type":"server_tool_use","id":"t","name":"x","input":{"v":2}})"),
        delta(1, R"({"partial_json":"{\"u\""})"), stop(1)},
       R"({"ToolCall":{"tool_call_id":"s","tool_name":"x","input":{"u":1},"provider_executed":true}})"
       "\n"
       R"({"ToolCall":{"tool_call_id":"t","tool_name":"x","input":{"v":2},"provider_executed":true}})"
       "\n"},
      {"an event that does not read is skipped",
       {"{not json", R"({"type":"content_block_delta","index":-1,"delta":{"text":"x"}})",
        R"({"type":"ping"})"},
       ""},
      {"mcp use: fragments joined; the result takes the name of the stream's mcp use",
       {block_start(0,
                    R"({"type":"mcp_tool_use","id":"u","name":"q","server_name":"s","input":{}})"),
        delta(0, R"({"partial_json":"{\"k\":"})"), delta(0, R"({"partial_json":"[1]}"})"), stop(0),
        block_start(1, R"({"type":"mcp_tool_result","tool_use_id":"u","content":"r"})"),
        block_start(2, R"({"type":"mcp_tool_result","tool_use_id":"other","content":"r"})")},
       R"({"ToolCall":{"tool_call_id":"u","tool_name":"q","input":{"k":[1]},"provider_executed":true,"dynamic":true,"provider_metadata":{"anthropic":{"type":"mcp-tool-use","serverName":"s"}}}})"
       "\n"
       R"({"ToolResult":{"tool_call_id":"u","tool_name":"q","result":"r","dynamic":true,"provider_metadata":{"anthropic":{"type":"mcp-tool-use","serverName":"s"}}}})"
       "\n"
       R"({"ToolResult":{"tool_call_id":"other","tool_name":"","result":"r","dynamic":true}})"
       "\n"},
  };
  ToolNameMapping mapping;
  mapping.to_caller["web_fetch"] = "fetcher";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events{kStart};
    events.insert(events.end(), c.events.begin(), c.events.end());
    events.push_back(kStop);
    EXPECT_EQ(run(events, mapping), kMeta + c.parts + kStopFinish);
  }
}

TEST(AnthropicStreamState, ToolInputValues) {
  static const std::pair<std::vector<const char*>, const char*> kCases[] = {
      {{R"({\"a\":)", "1}"}, R"({"a":1})"},
      {{"[1,", "2]"}, "[1,2]"},
      {{R"({\"a\":)"}, "{}"},
      {{"\\\"s\\\""}, R"("s")"},
  };
  for (const auto& [fragments, input] : kCases) {
    SCOPED_TRACE(input);
    std::vector<std::string> events{
        kStart, block_start(0, R"({"type":"tool_use","id":"t","name":"f","input":{}})")};
    for (const char* f : fragments)
      events.push_back(delta(0, (R"({"partial_json":")" + std::string(f) + "\"}").c_str()));
    events.push_back(stop(0));
    std::string out = run(events);
    EXPECT_NE(out.find(R"({"ToolCall":{"tool_call_id":"t","tool_name":"f","input":)" +
                       std::string(input) + "}}"),
              std::string::npos)
        << out;
  }
}

TEST(AnthropicStreamState, UsageFinishAndFailures) {
  // Output counts from message_delta; a second message_start replaces the usage, no metadata.
  std::string out = run(
      {kStart,
       R"({"type":"message_start","message":{"id":"m2","model":"c2","usage":{"input_tokens":7,"output_tokens":0}}})",
       R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":10,"output_tokens_details":{"thinking_tokens":4}}})",
       kStop});
  EXPECT_EQ(
      out,
      std::string(kMeta) +
          R"({"Finish":{"finish_reason":{"unified":"length","raw":"max_tokens"},"usage":{"input_tokens":{"total":7,"no_cache":7,"cache_read":0,"cache_write":0},"output_tokens":{"total":10,"text":6,"reasoning":4},"raw":{"input_tokens":7,"output_tokens":0,"output_tokens_details":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":null}},"provider_metadata":null}})"
          "\n");
  out = run(
      {kStart,
       R"({"type":"message_delta","delta":{},"usage":{"output_tokens":10,"output_tokens_details":{"thinking_tokens":12}}})",
       kStop});
  EXPECT_NE(out.find(R"("output_tokens":{"total":10,"text":0,"reasoning":12})"), std::string::npos);
  // message_delta counts are running totals: each one it carries replaces message_start's, the
  // others keep theirs (here input_tokens 3 and cache_write 0).
  out = run(
      {kStart,
       R"({"type":"message_delta","delta":{},"usage":{"output_tokens":5,"cache_read_input_tokens":4}})",
       kStop});
  EXPECT_NE(
      out.find(
          R"("input_tokens":{"total":7,"no_cache":3,"cache_read":4,"cache_write":0},"output_tokens":{"total":5})"),
      std::string::npos)
      << out;

  const std::string error_finish =
      R"({"Finish":{"finish_reason":{"unified":"error","raw":null},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"provider_metadata":null}})"
      "\n";
  // The body ending before message_stop is a failure, not a short success.
  EXPECT_EQ(
      run({kStart, "END"}),
      std::string(kMeta) +
          R"({"Error":{"error":{"InvalidResponseData":"stream ended before the response was complete"}}})"
          "\n" +
          error_finish);
  EXPECT_EQ(
      run({kStart, "ERR:SSE frame exceeded maximum allowed size"}),
      std::string(kMeta) +
          R"({"Error":{"error":{"InvalidResponseData":"SSE frame exceeded maximum allowed size"}}})"
          "\n" +
          error_finish);
  // Nothing after an error event is read.
  out =
      run({kStart, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
           delta(0, R"({"text":"late"})")});
  EXPECT_EQ(out.find("late"), std::string::npos);
  EXPECT_NE(out.find(R"("provider_code":"overloaded_error","message":"Overloaded")"),
            std::string::npos)
      << out;
}

// server_tool_use_response.txt is anthropics/anthropic-sdk-python
// tests/lib/streaming/fixtures/server_tool_use_response.txt, unchanged: a web search whose input
// arrives as input_json_delta fragments after a start with "input": {}. The SDK reads the input as
// {"query": "weather in Paris"} (tests/python/test_anthropic.py compares).
TEST(AnthropicStreamState, RecordedServerToolInputFragmentsAreJoined) {
  std::ifstream in(std::string(WELKO_SOURCE_DIR) +
                   "/tests/fixtures/anthropic/server_tool_use_response.txt");
  std::stringstream whole;
  whole << in.rdbuf();
  std::vector<std::string> events;
  std::string line;
  while (std::getline(whole, line)) {
    if (line.starts_with("data: ")) events.push_back(line.substr(6));
  }
  ASSERT_EQ(events.size(), 12u);
  const std::string out = run(events);
  EXPECT_NE(
      out.find(
          R"({"ToolCall":{"tool_call_id":"srvtoolu_01WebSearch","tool_name":"web_search","input":{"query":"weather in Paris"},"provider_executed":true}})"),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace welko::providers::anthropic
