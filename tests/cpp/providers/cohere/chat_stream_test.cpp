#include "providers/cohere/chat_stream.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/json_text.hpp"
#include "support/run_coro.hpp"
#include "support/stream_parts.hpp"

namespace welko::providers::cohere {
namespace {

using core::StreamPart;

// Event data in order; "!text" stands for a decoder error.
std::vector<std::string> run(const std::vector<std::string>& events) {
  CohereStreamState state;
  return test::part_summaries(test::feed_events(state, events));
}

std::string ev(const char* type, const char* rest = "") {
  return std::string(R"({"type":")") + type + "\"" + rest + "}";
}
std::string content_start(int index, const char* type) {
  return ev("content-start", (R"(,"index":)" + std::to_string(index) +
                              R"(,"delta":{"message":{"content":{"type":")" + type + R"("}}})")
                                 .c_str());
}
std::string text_delta(int index, const char* text) {
  return ev("content-delta", (R"(,"index":)" + std::to_string(index) +
                              R"(,"delta":{"message":{"content":{"text":")" + text + R"("}}})")
                                 .c_str());
}
std::string content_end(int index) {
  return ev("content-end", (R"(,"index":)" + std::to_string(index)).c_str());
}
std::string tool_start(const char* id, const char* name, const char* args) {
  return ev("tool-call-start",
            (std::string(R"(,"index":0,"delta":{"message":{"tool_calls":{"id":")") + id +
             R"(","type":"function","function":{"name":")" + name + R"(","arguments":")" + args +
             R"("}}}})")
                .c_str());
}
std::string tool_delta(const char* piece) {
  return ev("tool-call-delta",
            (std::string(R"(,"delta":{"message":{"tool_calls":{"function":{"arguments":")") +
             piece + R"("}}}})")
                .c_str());
}
const std::string kMessageStart =
    ev("message-start", R"(,"id":"M","delta":{"message":{"role":"assistant"}})");
const std::string kMessageEnd = ev(
    "message-end",
    R"(,"delta":{"finish_reason":"COMPLETE","usage":{"billed_units":{"input_tokens":1,"output_tokens":1},"tokens":{"input_tokens":10,"output_tokens":5}}})");
const std::string kBareEnd = ev("message-end");

const std::string kFinishComplete =
    R"({"Finish":{"finish_reason":{"unified":"stop","raw":"COMPLETE"},"usage":{"input_tokens":{"total":10,"no_cache":10},"output_tokens":{"total":5},"raw":{"input_tokens":10,"output_tokens":5}},"provider_metadata":{"cohere":{}}}})";
const std::string kFinishStop =
    R"({"Finish":{"finish_reason":{"unified":"stop","raw":null},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"provider_metadata":{"cohere":{}}}})";
const std::string kFinishError =
    R"({"Finish":{"finish_reason":{"unified":"error","raw":null},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"provider_metadata":{"cohere":{}}}})";
const std::string kEndedEarly =
    "Error InvalidResponseData stream ended before the response was complete";

struct Case {
  const char* name;
  std::vector<std::string> events;
  std::vector<std::string> parts;
};

TEST(CohereStreamState, Table) {
  const Case kCases[] = {
      {"text from message-start to message-end",
       {kMessageStart, content_start(0, "text"), text_delta(0, "Hel"), text_delta(0, "lo"),
        content_end(0), kMessageEnd},
       {R"({"ResponseMetadata":{"id":"M","timestamp":null,"model_id":null}})", "TextStart 0",
        "TextDelta 0 Hel", "TextDelta 0 lo", "TextEnd 0", kFinishComplete}},
      {"thinking then text",
       {ev("message-start"), content_start(0, "thinking"),
        ev("content-delta", R"(,"delta":{"message":{"content":{"thinking":"hm","text":"no"}}})"),
        content_end(0), content_start(1, "text"), text_delta(1, ""), content_end(1), kBareEnd},
       {R"({"ResponseMetadata":{"id":null,"timestamp":null,"model_id":null}})",
        "ReasoningStart reasoning-0", "ReasoningDelta reasoning-0 hm", "ReasoningEnd reasoning-0",
        "TextStart 1", "TextDelta 1 ", "TextEnd 1", kFinishStop}},
      {"content events missing their members",
       {ev("content-start", R"(,"index":3)"), ev("content-delta", R"(,"index":3)"),
        ev("content-delta", R"(,"delta":{"message":{"content":"str"}})"),
        ev("content-delta", R"(,"delta":{"message":{"content":{"text":5}}})"),
        ev("content-start", R"(,"delta":{"message":{"content":{"type":"THINKING"}}})"),
        content_end(3), kBareEnd},
       {"TextStart 3", "TextStart 0", "TextEnd 3", kFinishStop}},
      {"tool call in pieces",
       {tool_start("C", "N", ""), tool_delta(R"({\"a\":)"), tool_delta(""), tool_delta("1}"),
        ev("tool-call-end"), ev("message-end", R"(,"delta":{"finish_reason":"TOOL_CALL"})")},
       {"ToolInputStart C N", R"(ToolInputDelta C {"a":)", "ToolInputDelta C 1}", "ToolInputEnd C",
        R"(ToolCall C N {"a":1})",
        R"({"Finish":{"finish_reason":{"unified":"tool-calls","raw":"TOOL_CALL"},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"provider_metadata":{"cohere":{}}}})"}},
      {"arguments whole at the start; blank and bad arguments",
       {tool_start("A", "n", R"({\"x\":[1]})"), ev("tool-call-end"), tool_start("B", "n", " \\n "),
        ev("tool-call-end"), tool_start("C", "n", " {bad "), ev("tool-call-end"), kBareEnd},
       {"ToolInputStart A n", R"(ToolInputDelta A {"x":[1]})", "ToolInputEnd A",
        R"(ToolCall A n {"x":[1]})", "ToolInputStart B n", "ToolInputDelta B  \n ",
        "ToolInputEnd B", "ToolCall B n {}", "ToolInputStart C n", "ToolInputDelta C  {bad ",
        "ToolInputEnd C", R"(ToolCall C n " {bad ")", kFinishStop}},
      {"no open call: deltas and ends yield nothing; a second start replaces the first",
       {tool_delta("x"), ev("tool-call-end"), ev("tool-call-start"), tool_start("A", "n", ""),
        tool_start("B", "m", ""), tool_delta("1"), ev("tool-call-end"), ev("tool-call-end"),
        kBareEnd},
       {"ToolInputStart A n", "ToolInputStart B m", "ToolInputDelta B 1", "ToolInputEnd B",
        "ToolCall B m 1", kFinishStop}},
      {"plan, citation ends and unknown types ignored",
       {ev("tool-plan-delta", R"(,"delta":{"message":{"tool_plan":"p"}})"),
        ev("citation-end", R"(,"index":0)"), ev("debug"), ev("Message-End"), kBareEnd},
       {kFinishStop}},
      // The same Sources a whole reply gives for its citations, numbered in order.
      {"citations",
       {content_start(0, "text"), text_delta(0, "Paris"),
        ev("citation-start",
           R"(,"index":0,"delta":{"message":{"citations":{"start":0,"end":5,"text":"Paris","sources":[{"type":"document","id":"1","document":{"id":"1","title":"Guide"}}],"type":"TEXT_CONTENT"}}})"),
        ev("citation-end", R"(,"index":0)"),
        ev("citation-start", R"(,"index":1,"delta":{"message":{"citations":{"start":1}}})"),
        ev("citation-start", R"(,"index":2,"delta":{"message":{"citations":null}})"),
        ev("citation-start", R"(,"index":3,"delta":{"message":{}})"), content_end(0), kBareEnd},
       {"TextStart 0", "TextDelta 0 Paris",
        R"({"Source":{"id":"citation-0","source_type":"document","url":null,"title":"Guide","provider_metadata":{"cohere":{"start":0,"end":5,"text":"Paris","sources":[{"type":"document","id":"1","document":{"id":"1","title":"Guide"}}],"citationType":"TEXT_CONTENT"}}}})",
        R"({"Source":{"id":"citation-1","source_type":"document","url":null,"title":"Document","provider_metadata":{"cohere":{"start":1}}}})",
        "TextEnd 0", kFinishStop}},
      {"last message-end wins; later events still read",
       {ev("message-end", R"(,"delta":{"finish_reason":"MAX_TOKENS"})"), kMessageEnd,
        text_delta(0, "late")},
       {"TextDelta 0 late", kFinishComplete}},
      {"[DONE] after message-end ends a complete answer",
       {kMessageStart, kMessageEnd, "[DONE]", text_delta(0, "never read")},
       {R"({"ResponseMetadata":{"id":"M","timestamp":null,"model_id":null}})", kFinishComplete}},
      // Cut streams: an Error part and a failed Finish, never a quiet "stop".
      {"body ends without message-end",
       {kMessageStart, content_start(0, "text"), text_delta(0, "Hel")},
       {R"({"ResponseMetadata":{"id":"M","timestamp":null,"model_id":null}})", "TextStart 0",
        "TextDelta 0 Hel", kEndedEarly, kFinishError}},
      {"no data frames at all", {}, {kEndedEarly, kFinishError}},
      {"[DONE] before message-end",
       {kMessageStart, "[DONE]", kMessageEnd},
       {R"({"ResponseMetadata":{"id":"M","timestamp":null,"model_id":null}})", kEndedEarly,
        kFinishError}},
      {"data that is not JSON fails even after message-end",
       {kMessageEnd, "DONE", kMessageEnd},
       {"Error JsonParse expected value at line 1 column 1", kFinishError}},
      {"wrong shape",
       {R"({"index":1})"},
       {"Error InvalidResponseData missing field `type` at line 1 column 11", kFinishError}},
      {"decoder error",
       {kMessageStart, "!SSE frame exceeded maximum allowed size", kMessageEnd},
       {R"({"ResponseMetadata":{"id":"M","timestamp":null,"model_id":null}})",
        "Error InvalidResponseData SSE frame exceeded maximum allowed size", kFinishError}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.events), c.parts);
  }
}

TEST(CohereStreamToolInput, Table) {
  static const std::pair<const char*, const char*> kCases[] = {
      {"", "{}"},         {" \t\n", "{}"},  {"\xE3\x80\x80", "{}"},  // U+3000 is white space too
      {" null ", "null"}, {" [1] ", "[1]"}, {" \"s\" ", R"("s")"},  {" {\"a\": ", R"(" {\"a\": ")"},
  };
  for (const auto& [args, input] : kCases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(test::text(cohere_stream_tool_input(args)), input);
  }
}

TEST(CohereChatStreamEvents, StartsWithWarningsEndsOnceAndReleasesTheDecoder) {
  bool destroyed = false;
  std::deque<transport::SseItem> items;
  items.push_back(transport::SseEvent{kMessageStart, "message-start", std::nullopt, std::nullopt});
  items.push_back(transport::SseError{transport::SseErrorKind::InvalidUtf8,
                                      "invalid utf-8 sequence of 1 bytes from index 3", "x"});
  items.push_back(transport::SseEvent{kMessageEnd, std::nullopt, std::nullopt, std::nullopt});
  auto stream = cohere_chat_stream_events(
      std::make_unique<test::ScriptedSseDecoder>(std::move(items), &destroyed),
      {core::Warning::unsupported("provider-defined tool t")});
  std::vector<std::string> got =
      testing::run_coro([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto item = co_await stream->next())
          out.push_back(test::part_summary(item->value()));
        // Polled again after the end: still the end.
        if (co_await stream->next()) out.push_back("unexpected");
        co_return out;
      }());
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"StreamStart":{"warnings":[{"Unsupported":{"feature":"provider-defined tool t","details":null}}]}})",
          R"({"ResponseMetadata":{"id":"M","timestamp":null,"model_id":null}})",
          "Error InvalidResponseData utf-8 decode error: invalid utf-8 sequence of 1 "
          "bytes from index 3",
          kFinishError}));
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace welko::providers::cohere
