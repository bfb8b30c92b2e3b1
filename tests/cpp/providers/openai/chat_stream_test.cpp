#include "providers/openai/chat_stream.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::openai {
namespace {

using core::StreamPart;

// One line per part, with the fields that matter for order and content.
std::string summary(const StreamPart& p) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string name(p.variant_name());
        if constexpr (std::is_same_v<T, StreamPart::TextDelta> ||
                      std::is_same_v<T, StreamPart::ReasoningDelta>) {
          return name + " " + v.id + " " + v.delta;
        } else if constexpr (std::is_same_v<T, StreamPart::TextStart> ||
                             std::is_same_v<T, StreamPart::TextEnd> ||
                             std::is_same_v<T, StreamPart::ReasoningStart> ||
                             std::is_same_v<T, StreamPart::ReasoningEnd> ||
                             std::is_same_v<T, StreamPart::ToolInputEnd>) {
          return name + " " + v.id;
        } else if constexpr (std::is_same_v<T, StreamPart::ToolInputStart>) {
          return name + " " + v.id + " " + v.tool_name;
        } else if constexpr (std::is_same_v<T, StreamPart::ToolInputDelta>) {
          return name + " " + v.id + " " + v.delta;
        } else if constexpr (std::is_same_v<T, StreamPart::ToolCall>) {
          return name + " " + v.tool_call_id + " " + v.tool_name + " " + test::text(v.input);
        } else if constexpr (std::is_same_v<T, StreamPart::Error>) {
          return name + " " + std::string(core::error_kind_name(v.error.kind())) + " " +
                 v.error.message();
        } else if constexpr (std::is_same_v<T, StreamPart::StreamStart>) {
          return name;
        } else {
          return core::serialize_stream_part(p);
        }
      },
      p.value);
}

struct Input {
  std::vector<std::string> events;  // event data; "!" followed by text: a decoder error
  std::optional<std::string> usage_key = std::nullopt;
  bool raw = false;
};

std::vector<std::string> run(const Input& in) {
  OpenAIChatStreamState state(in.usage_key, in.raw);
  std::vector<StreamPart> parts;
  bool open = true;
  for (const std::string& e : in.events) {
    if (!open) break;
    if (e.starts_with("!")) {
      state.on_decoder_error(e.substr(1), parts);
      open = false;
    } else {
      open = state.on_event(e, parts);
    }
  }
  state.close(parts);
  std::vector<std::string> out;
  for (const StreamPart& p : parts) out.push_back(summary(p));
  return out;
}

// A Finish with no usage and empty "openai" metadata, as the record writer lays it out.
std::string empty_finish(core::UnifiedFinishReason reason,
                         std::optional<std::string> raw = std::nullopt) {
  StreamPart::Finish f;
  f.finish_reason = {reason, std::move(raw)};
  f.provider_metadata = test::json(R"({"openai":{}})");
  return core::serialize_stream_part(StreamPart(std::move(f)));
}
const std::string kFinishStop = empty_finish(core::UnifiedFinishReason::Stop);
const std::string kFinishError = empty_finish(core::UnifiedFinishReason::Error);

TEST(OpenAIChatStreamState, Table) {
  struct Case {
    const char* name;
    Input input;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {"only done", {{"[DONE]"}}, {kFinishStop}},
      {"nothing at all", {{}}, {kFinishStop}},
      {"empty first content",
       {{R"({"id":"c1","model":"m","created":0,"choices":[{"delta":{"content":""}}]})"}},
       {R"({"ResponseMetadata":{"id":"c1","timestamp":"1970-01-01T00:00:00+00:00","model_id":"m"}})",
        "TextStart 0", "TextDelta 0 ", "TextEnd 0", kFinishStop}},
      {"reasoning then text",
       {{R"({"choices":[{"delta":{"reasoning_content":"a"}}]})",
         R"({"choices":[{"delta":{"reasoning":"b"}}]})",
         R"({"choices":[{"delta":{"content":"c","reasoning_content":""}}]})",
         R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"x"}}]})"}},
       {"ReasoningStart reasoning-0", "ReasoningDelta reasoning-0 a",
        "ReasoningDelta reasoning-0 b", "ReasoningEnd reasoning-0", "TextStart 0", "TextDelta 0 c",
        "TextEnd 0", kFinishStop}},
      {"tool call assembled",
       {{R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t1","function":{"name":"f","arguments":""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"zz","function":{"name":"g","arguments":"{\"a\""}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]},"finish_reason":"tool_calls"}]})"}},
       {"ToolInputStart t1 f", "ToolInputDelta t1 {\"a\"", "ToolInputDelta t1 :1}",
        "ToolInputDelta t1 ", "ToolInputEnd t1", "ToolCall t1 f {\"a\":1}",
        empty_finish(core::UnifiedFinishReason::ToolCalls, "tool_calls")}},
      {"tool calls in first-seen order, completed at done after text",
       {{R"({"choices":[{"delta":{"content":"hi","tool_calls":[{"index":1,"function":{"name":"b","arguments":"x"}},{"index":0,"id":"a0","function":{"name":"a"}}]}}]})",
         "[DONE]", R"({"choices":[{"delta":{"content":"never"}}]})"}},
       {"TextStart 0", "TextDelta 0 hi", "ToolInputStart  b", "ToolInputDelta  x",
        "ToolInputStart a0 a", "TextEnd 0", "ToolInputEnd ", "ToolCall  b \"x\"", "ToolInputEnd a0",
        "ToolCall a0 a \"\"", kFinishStop}},
      // The content-filter frame that opens an Azure stream has an empty id and model: it fixes
      // no metadata, and a later frame's empty model is not reported.
      {"empty id and model fix no metadata",
       {{R"({"id":"","object":"","created":0,"model":"","prompt_filter_results":[{"prompt_index":0}],"choices":[],"usage":null})",
         R"({"id":"c1","model":"","created":0,"choices":[{"delta":{"content":"a"}}]})",
         R"({"id":"c2","model":"m","choices":[]})"}},
       {R"({"ResponseMetadata":{"id":"c1","timestamp":"1970-01-01T00:00:00+00:00","model_id":null}})",
        "TextStart 0", "TextDelta 0 a", "TextEnd 0", kFinishStop}},
      // A refusal streams as the text, through the text route and the tree route alike; the
      // first delta's empty refusal opens nothing.
      {"refusal is the text",
       {{R"({"choices":[{"delta":{"role":"assistant","content":null,"refusal":""}}]})",
         R"({"choices":[{"delta":{"reasoning":"r"}}]})",
         R"({"choices":[{"delta":{"refusal":"No"}}]})",
         R"({"choices":[{"delta":{"refusal":"."},"finish_reason":"stop"}]})"}},
       {"ReasoningStart reasoning-0", "ReasoningDelta reasoning-0 r", "ReasoningEnd reasoning-0",
        "TextStart 0", "TextDelta 0 No", "TextDelta 0 .", "TextEnd 0",
        R"({"Finish":{"finish_reason":{"unified":"stop","raw":"stop"},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"provider_metadata":{"openai":{"refusal":true}}}})"}},
      {"refusal is the text, tree route",
       {{R"({"choices":[{"delta":{"refusal":"No"},"finish_reason":"stop"}]})"}, std::nullopt, true},
       {R"({"Raw":{"raw_value":{"choices":[{"delta":{"refusal":"No"},"finish_reason":"stop"}]}}})",
        "TextStart 0", "TextDelta 0 No", "TextEnd 0",
        R"({"Finish":{"finish_reason":{"unified":"stop","raw":"stop"},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"provider_metadata":{"openai":{"refusal":true}}}})"}},
      {"refusal of the wrong type fails the chunk",
       {{R"({"choices":[{"delta":{"refusal":5}}]})"}},
       {"Error InvalidResponseData invalid type: integer `5`, expected a string", kFinishError}},
      {"sources restart per delta",
       {{R"({"choices":[{"delta":{"annotations":[{"type":"url_citation","url_citation":{"url":"u0","title":"t"}},{"type":"url_citation","url_citation":5},{"type":"url_citation"}]}}]})",
         R"({"choices":[{"delta":{"annotations":[{"type":"url_citation","url_citation":{"url":"u2"}}]}}]})"}},
       {R"({"Source":{"id":"annotation-0","source_type":"url","url":"u0","title":"t"}})",
        R"({"Source":{"id":"annotation-1","source_type":"url","url":null,"title":null}})",
        R"({"Source":{"id":"annotation-0","source_type":"url","url":"u2","title":null}})",
        kFinishStop}},
      {"later error event",
       {{R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":3}})",
         R"({"error":{"message":"overloaded","type":"server_error"}})"},
        std::nullopt,
        true},
       {R"({"Raw":{"raw_value":{"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":3}}}})",
        "TextStart 0", "TextDelta 0 a",
        R"({"Raw":{"raw_value":{"error":{"message":"overloaded","type":"server_error"}}}})",
        "Error ApiCall overloaded", "TextEnd 0", kFinishError}},
      {"malformed chunk",
       {{"{nope", "[DONE]"}, std::nullopt, true},
       {"Error JsonParse key must be a string at line 1 column 2", kFinishError}},
      {"chunk of the wrong shape",
       {{R"({"choices":null})"}},
       {"Error InvalidResponseData invalid type: null, expected a sequence", kFinishError}},
      {"decoder error drops stored usage",
       {{R"({"choices":[],"usage":{"prompt_tokens":3}})",
         "!SSE frame exceeded maximum allowed size"}},
       {"Error InvalidResponseData SSE frame exceeded maximum allowed size", kFinishError}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.input), c.expected);
  }
}

// Many tool calls, each finished by a second delta that arrives after all others have opened
// (latest first): every delta must find its call by index directly. A search through the pending
// calls makes this stream quadratic (some 10^10 comparisons for 10^5 calls).
TEST(OpenAIChatStreamState, ManyToolCallsAssembleInFirstSeenOrder) {
  constexpr int kCalls = 100'000;
  OpenAIChatStreamState state(std::nullopt, false);
  std::vector<StreamPart> parts;
  auto delta = [](int index, std::string_view fields) {
    return R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + "," +
           std::string(fields) + "}]}}]}";
  };
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(state.on_event(
        delta(i, R"("id":"c)" + std::to_string(i) + R"(","function":{"name":"f","arguments":"[)" +
                     std::to_string(i) + R"("})"),
        parts));
  }
  for (int i = kCalls - 1; i >= 0; --i) {
    ASSERT_TRUE(
        state.on_event(delta(i, R"("id":"x","function":{"name":"g","arguments":"]"})"), parts));
  }
  parts.clear();
  state.close(parts);
  ASSERT_EQ(parts.size(), 2u * kCalls + 1);
  for (int i = 0; i < kCalls; i += 9'999) {
    SCOPED_TRACE(i);
    const auto& call = std::get<StreamPart::ToolCall>(parts[2 * i + 1].value);
    EXPECT_EQ(call.tool_call_id, "c" + std::to_string(i));
    EXPECT_EQ(call.tool_name, "f");
    EXPECT_EQ(test::text(call.input), "[" + std::to_string(i) + "]");
  }
}

StreamPart::Finish finish_of(const Input& in) {
  OpenAIChatStreamState state(in.usage_key, in.raw);
  std::vector<StreamPart> parts;
  for (const std::string& e : in.events) EXPECT_TRUE(state.on_event(e, parts));
  state.close(parts);
  return std::get<StreamPart::Finish>(parts.back().value);
}

TEST(OpenAIChatStreamState, UsageIsTheLastReadableOne) {
  // Usage from the x_groq member when the profile says so; the top-level one is then ignored.
  StreamPart::Finish groq = finish_of(
      {{R"({"choices":[],"usage":{"prompt_tokens":100},"x_groq":{"usage":{"prompt_tokens":7,"completion_tokens":2}}})"},
       "x_groq"});
  EXPECT_EQ(groq.usage.input_tokens,
            (core::TokenUsage{7, 7, 0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(groq.usage.output_tokens,
            (core::TokenUsage{2, std::nullopt, std::nullopt, std::nullopt, 2, 0}));
  EXPECT_EQ(test::text(*groq.usage.raw), R"({"prompt_tokens":7,"completion_tokens":2})");

  // Two usage chunks: the second wins (no sum); prediction counts and logprobs land in the
  // metadata.
  StreamPart::Finish two = finish_of(
      {{R"({"choices":[{"delta":{},"logprobs":{"content":[1]}}],"usage":{"prompt_tokens":1}})",
        R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens_details":{"accepted_prediction_tokens":4}}})",
        R"({"choices":[{"finish_reason":"length"}]})"}});
  EXPECT_EQ(two.finish_reason, (core::FinishReason{core::UnifiedFinishReason::Length, "length"}));
  EXPECT_EQ(two.usage.input_tokens.total, 5u);
  EXPECT_EQ(test::text(*two.provider_metadata),
            R"({"openai":{"logprobs":[1],"acceptedPredictionTokens":4}})");

  // A usage value outside the chunk record that does not read is ignored; the stored one stays.
  StreamPart::Finish keep = finish_of(
      {{R"({"meta":{"usage":{"prompt_tokens":3}}})", R"({"meta":{"usage":{"prompt_tokens":"x"}}})"},
       "meta"});
  EXPECT_EQ(keep.usage.input_tokens.total, 3u);
}

// The first answer only: with n > 1 the pieces of the other answers (their "index" not 0) are
// left out, as a whole reply keeps its first choice. A piece without an index is the first answer.
TEST(OpenAIChatStreamState, ReadsTheFirstAnswerOnly) {
  EXPECT_EQ(
      run({{R"({"choices":[{"index":0,"delta":{"content":"{"}},{"index":1,"delta":{"content":"{"}}]})",
            R"({"choices":[{"index":2,"delta":{"content":"x","tool_calls":[{"index":0,"id":"t","function":{"name":"f"}}]},"finish_reason":"tool_calls"}]})",
            R"({"choices":[{"delta":{"content":"a}"}}]})",
            R"({"choices":[{"index":1,"delta":{},"finish_reason":"length"},{"index":0,"delta":{},"finish_reason":"stop"}]})"}}),
      (std::vector<std::string>{"TextStart 0", "TextDelta 0 {", "TextDelta 0 a}", "TextEnd 0",
                                empty_finish(core::UnifiedFinishReason::Stop, "stop")}));
}

// Each piece carries the logprobs of its own tokens: the Finish metadata holds them all, in order,
// a refusal's with the text's (a refusal streams as the text). Null lists add nothing.
TEST(OpenAIChatStreamState, LogprobsAreJoinedAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    const char* logprobs;  // the "logprobs" member of the metadata; nullptr: none
  };
  const Case kCases[] = {
      {"content",
       {R"({"choices":[{"delta":{"content":""},"logprobs":{"content":[],"refusal":null}}]})",
        R"({"choices":[{"delta":{"content":"Foo"},"logprobs":{"content":[{"token":"Foo"}],"refusal":null}}]})",
        R"({"choices":[{"delta":{"content":"!"},"logprobs":{"content":[{"token":"!"}],"refusal":null}}]})",
        R"({"choices":[{"delta":{},"logprobs":null,"finish_reason":"stop"}]})"},
       R"([{"token":"Foo"},{"token":"!"}])"},
      {"refusal",
       {R"({"choices":[{"delta":{"refusal":"I"},"logprobs":{"content":null,"refusal":[{"token":"I"}]}}]})",
        R"({"choices":[{"delta":{"refusal":" can't"},"logprobs":{"content":null,"refusal":[{"token":" can't"}]}}]})"},
       R"([{"token":"I"},{"token":" can't"}])"},
      {"both in one piece, the content's first",
       {R"({"choices":[{"delta":{},"logprobs":{"refusal":[2],"content":[1]}}]})"},
       "[1,2]"},
      {"only nulls", {R"({"choices":[{"delta":{},"logprobs":{"content":null}}]})"}, "null"},
      {"a list after nulls",
       {R"({"choices":[{"delta":{},"logprobs":{"content":null}}]})",
        R"({"choices":[{"delta":{},"logprobs":{"content":[1]}}]})",
        R"({"choices":[{"delta":{},"logprobs":{"content":null,"refusal":null}}]})"},
       "[1]"},
      {"other answers' logprobs left out",
       {R"({"choices":[{"index":1,"delta":{},"logprobs":{"content":[9]}},{"index":0,"delta":{},"logprobs":{"content":[1]}}]})"},
       "[1]"},
      {"no lists at all",
       {R"({"choices":[{"delta":{},"logprobs":{}}]})",
        R"({"choices":[{"delta":{},"logprobs":5}]})"},
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamPart::Finish finish = finish_of({c.events});
    const core::JsonValue& openai = finish.provider_metadata->get_object().at("openai");
    const core::JsonValue* logprobs = openai.get_object().if_contains("logprobs");
    if (c.logprobs == nullptr) {
      EXPECT_EQ(logprobs, nullptr);
    } else {
      ASSERT_NE(logprobs, nullptr);
      EXPECT_EQ(test::text(*logprobs), c.logprobs);
    }
  }
}

// A decoder stand-in that hands out canned items.
class FakeDecoder final : public core::AsyncStream<transport::SseItem> {
 public:
  explicit FakeDecoder(std::vector<transport::SseItem> items) : items_(std::move(items)) {}
  boost::asio::awaitable<std::optional<transport::SseItem>> next() override {
    if (pos_ == items_.size()) co_return std::nullopt;
    co_return items_[pos_++];
  }

 private:
  std::vector<transport::SseItem> items_;
  std::size_t pos_ = 0;
};

TEST(OpenAIChatStreamEvents, FirstItemThenDecoderThenFinish) {
  transport::SseEvent first{R"({"choices":[{"delta":{"content":"a"}}]})", {}, {}, {}};
  auto decoder = std::make_unique<FakeDecoder>(std::vector<transport::SseItem>{
      transport::SseEvent{
          R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})", {}, {}, {}},
      transport::SseError{transport::SseErrorKind::Stream, "API call error: reset", ""}});
  auto stream = openai_chat_stream_events(
      std::move(decoder), first, {core::Warning::unsupported("topK")}, std::nullopt, false);
  std::vector<std::string> collected;
  test::run_sync([&]() -> boost::asio::awaitable<void> {
    while (auto item = co_await stream->next()) collected.push_back(summary(item->value()));
  }());
  const std::vector<std::string> expected = {
      "StreamStart",   "TextStart 0",
      "TextDelta 0 a", "TextDelta 0 b",
      "TextEnd 0",     "Error InvalidResponseData stream error: API call error: reset",
      kFinishError};
  EXPECT_EQ(collected, expected);
}

}  // namespace
}  // namespace welko::providers::openai
