/*
 * Checks how a scripted model's stream of parts folds into one aggregated result. Text deltas are
 * concatenated, reasoning deltas are buffered until a ReasoningEnd or the Finish closes them, and
 * usage and the finish reason come from the Finish part. The response message holds reasoning,
 * text and tool-call parts in arrival order. The helpers build parts, and consume runs
 * core_consume_stream_text synchronously on the prompt "p". Further cases cover errors ending the
 * call, reads after Finish being ignored, and the streamed fold equalling core_generate_text for
 * the same content.
 */
#include "engine/generation/stream_aggregation.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <new>
#include <optional>

#include "core/records/stream_part.hpp"
#include "engine/generation/text_generation.hpp"
#include "support/scoped_recording.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using core::ContentPart;
using core::StreamPart;
using testing::items;
using testing::ScriptedModel;

// Usage is fixed at 5 input and 3 output tokens so tests can see it carried from the Finish part;
// the raw finish reason is left empty unless given.
StreamPart finish(std::optional<std::string> raw = std::nullopt) {
  core::Usage u;
  u.input_tokens.total = 5;
  u.output_tokens.total = 3;
  return StreamPart::Finish{{core::UnifiedFinishReason::Stop, std::move(raw)}, u, std::nullopt};
}
StreamPart delta(const char* id, std::string t) {
  return StreamPart::TextDelta{id, std::move(t), std::nullopt};
}
StreamPart reasoning(std::string t) {
  return StreamPart::ReasoningDelta{"r", std::move(t), std::nullopt};
}
// The metadata given here is where the aggregator looks for a signature, as the first test shows
// with an anthropic "signature" entry.
StreamPart reasoning_end(std::optional<core::JsonValue> meta) {
  return StreamPart::ReasoningEnd{"r", std::move(meta)};
}

core::Result<core::StreamTextResultAggregated> consume(ScriptedModel& model) {
  return testing::run_sync(core_consume_stream_text(model, std::string("p"), {}));
}

// at(0) throws std::out_of_range when there is no response message, and std::get throws when the
// content is not the parts vector, so callers must first know a message exists.
const std::vector<ContentPart>& message_parts(const core::StreamTextResultAggregated& r) {
  return std::get<std::vector<ContentPart>>(r.response_messages.at(0).content);
}

// Two reasoning deltas closed by one ReasoningEnd become a single record "ab". Text deltas under
// different ids ("t1", "t2") still join into one text "Hello" and one text part.
TEST(StreamAggregation, TextReasoningAndSignature) {
  boost::json::object meta;
  meta["anthropic"] = boost::json::object{{"signature", "SIG"}};
  ScriptedModel model;
  model.stream_items = items(reasoning("a"), reasoning("b"), reasoning_end(core::JsonValue(meta)),
                             delta("t1", "Hel"), delta("t2", "lo"), finish("end_turn"));
  auto r = consume(model);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Hello");
  ASSERT_EQ(r->reasoning.size(), 1u);
  EXPECT_EQ(r->reasoning[0].text, "ab");
  EXPECT_EQ(r->reasoning_text, "ab");
  EXPECT_EQ(r->raw_finish_reason, "end_turn");
  EXPECT_EQ(r->usage.input_tokens.total, 5u);
  // With a single step, the total usage equals the step's usage.
  EXPECT_EQ(r->total_usage.input_tokens, r->usage.input_tokens);
  const auto& parts = message_parts(*r);
  // Reasoning arrived first, so its part comes before the text part.
  ASSERT_EQ(parts.size(), 2u);
  const auto& rp = std::get<ContentPart::Reasoning>(parts[0].value);
  EXPECT_EQ(rp.text, "ab");
  // The signature is lifted out of metadata["anthropic"]["signature"], while the whole metadata
  // object is also kept as provider_options.
  EXPECT_EQ(rp.signature, "SIG");
  EXPECT_EQ(rp.provider_options, core::JsonValue(meta));
  EXPECT_EQ(std::get<ContentPart::Text>(parts[1].value).text, "Hello");
}

TEST(StreamAggregation, ReasoningBufferEdgeCases) {
  boost::json::object meta;
  meta["google"] = boost::json::object{{"x", 1}};
  struct Case {
    const char* name;
    std::vector<testing::Item> parts;
    std::vector<std::string> reasoning;        // records
    std::vector<std::string> reasoning_parts;  // texts of the message's reasoning parts
  };
  // Finish flushes a pending buffer. With neither ReasoningEnd nor Finish, the buffered "x"
  // appears nowhere. An empty buffer closed with metadata gives an empty reasoning part but no
  // record. Without metadata it gives nothing at all.
  const Case cases[] = {
      {"finish closes the buffer, no signature", items(reasoning("x"), finish()), {"x"}, {"x"}},
      {"lost without ReasoningEnd or Finish", items(reasoning("x")), {}, {}},
      {"end with empty buffer and metadata",
       items(reasoning_end(core::JsonValue(meta)), finish()),
       {},
       {""}},
      {"end with empty buffer, no metadata", items(reasoning_end(std::nullopt), finish()), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model;
    model.stream_items = c.parts;
    auto r = consume(model);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> records;
    for (const auto& x : r->reasoning) records.push_back(x.text);
    EXPECT_EQ(records, c.reasoning);
    std::vector<std::string> texts;
    // Guards message_parts, which would throw for the cases that produce no message.
    if (!r->response_messages.empty()) {
      for (const auto& p : message_parts(*r)) {
        if (const auto* rp = std::get_if<ContentPart::Reasoning>(&p.value)) {
          texts.push_back(rp->text);
          // None of these cases carries an anthropic signature; google metadata yields none.
          EXPECT_FALSE(rp->signature.has_value());
        }
      }
    }
    EXPECT_EQ(texts, c.reasoning_parts);
  }
}

TEST(StreamAggregation, OnlyStartAndFinishGiveNoMessage) {
  ScriptedModel model;
  model.stream_items = items(StreamPart::StreamStart{{core::Warning::unsupported("a")}},
                             StreamPart::StreamStart{{core::Warning::unsupported("b")}}, finish());
  auto r = consume(model);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "");
  // A stream with no content parts yields no response message at all, unlike generation, where
  // empty content still gives one empty assistant message.
  EXPECT_TRUE(r->response_messages.empty());
  ASSERT_EQ(r->warnings.size(), 1u);  // only the last StreamStart counts
  EXPECT_EQ(std::get<core::Warning::Unsupported>(r->warnings[0].value).feature, "b");
}

// A stream that ends without Finish still succeeds. The finish reason defaults to Stop with no raw
// text, usage stays unset, and earlier ResponseMetadata is still captured.
TEST(StreamAggregation, EndWithoutFinishIsNotAnError) {
  ScriptedModel model;
  model.stream_items = items(delta("0", "x"), StreamPart::ResponseMetadata{"id-1", {}, "m"});
  auto r = consume(model);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->finish_reason, (core::FinishReason{core::UnifiedFinishReason::Stop, std::nullopt}));
  EXPECT_FALSE(r->raw_finish_reason.has_value());
  EXPECT_FALSE(r->usage.input_tokens.total.has_value());
  ASSERT_TRUE(r->response.has_value());
  EXPECT_EQ(r->response->id, "id-1");
}

// An Error part and an item that is itself a CoreError both fail the whole result with that same
// error, even after text has arrived.
TEST(StreamAggregation, ErrorsEndTheOperation) {
  for (auto err : {items(delta("0", "x"), StreamPart::Error{core::CoreError::tool("boom")}),
                   items(delta("0", "x"), core::CoreError::tool("boom"))}) {
    ScriptedModel model;
    model.stream_items = err;
    auto r = consume(model);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), core::CoreError::tool("boom"));
  }
}

// One read follows Finish (it lets an HTTP stream read its body to the end and keep its
// connection); whatever it yields is not taken.
TEST(StreamAggregation, NothingAfterFinishIsTaken) {
  // The scoped recording installs a recorder so the operations the call logs can be inspected.
  testing::ScopedRecording rec;
  ScriptedModel model;
  model.stream_items = items(delta("0", "before"), finish(), delta("0", "after"),
                             StreamPart::StreamStart{{core::Warning::unsupported("late")}},
                             core::CoreError::other("late"));
  auto r = consume(model);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "before");
  EXPECT_TRUE(r->warnings.empty());
  // Three reads: "before", the Finish, and the one read-on that yields "after", which is
  // discarded. The late StreamStart and error are never read, and the model's stream is dropped.
  EXPECT_EQ(model.probe->items_read, 3);
  EXPECT_TRUE(model.probe->dropped);
  const auto ops = rec.recorder->ops();
  EXPECT_EQ(ops[ops.size() - 2], "finish_call success stop");  // the tap's, and nothing after
}

// Guard: memory that ran out in the read after Finish failed the whole call, whose answer was
// whole. The read-on's failure costs only the connection (the stream is dropped).
TEST(StreamAggregation, AReadOnThatThrowsAfterFinishKeepsTheAnswer) {
  // Yields one delta, then a Finish, then throws std::bad_alloc on every later next().
  class ThrowsAfterFinish final : public core::StreamPartStream {
   public:
    boost::asio::awaitable<std::optional<testing::Item>> next() override {
      switch (pos_++) {
        case 0:
          co_return testing::Item(StreamPart(delta("0", "whole")));
        case 1:
          co_return testing::Item(StreamPart(finish()));
        default:
          throw std::bad_alloc();
      }
    }

   private:
    int pos_ = 0;
  };
  ThrowsAfterFinish stream;
  // Calls aggregate_stream on the stream directly, with no model or call setup around it.
  auto r = testing::run_sync(aggregate_stream(stream));
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  EXPECT_EQ(r->text, "whole");
  // Output tokens 3 come from finish(), showing the Finish part was fully taken before the read-on
  // threw.
  EXPECT_EQ(r->usage.output_tokens.total, 3u);
}

// Tool input start and delta parts, a ToolResult and a Raw part contribute nothing to the message.
// Only the text and the tool call become parts.
TEST(StreamAggregation, ToolCallsAndDiscardedParts) {
  ScriptedModel model;
  model.stream_items =
      items(StreamPart::ToolInputStart{"c1", "calc", {}, {}, {}, {}},
            StreamPart::ToolInputDelta{"c1", "{", {}}, delta("0", "t"),
            StreamPart::ToolCall{"c1", "calc", boost::json::object{{"a", 1}}, true, true, {}, {}},
            StreamPart::ToolResult{"c1", "calc", 1, {}, {}, {}, {}},
            StreamPart::Raw{boost::json::object{}}, finish());
  auto r = consume(model);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The ToolCall part's own flag is set, yet the result's tool call leaves provider_executed
  // empty.
  EXPECT_FALSE(r->tool_calls[0].provider_executed.has_value());
  const auto& parts = message_parts(*r);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ContentPart::Text>(parts[0].value));
  EXPECT_TRUE(std::holds_alternative<ContentPart::ToolCall>(parts[1].value));
}

// A stream and a whole answer carrying the same content fold to the same text, reasoning, tool
// calls and usage.
TEST(StreamAggregation, MatchesGenerateForTheSameContent) {
  using C = core::LanguageModelContent;
  // The same JSON input is used in both the stream and the whole answer, so the tool-call inputs
  // can be compared directly.
  const core::JsonValue input = boost::json::object{{"q", "x"}};
  ScriptedModel model;
  model.stream_items =
      items(reasoning("why"), reasoning_end(std::nullopt), delta("0", "He"), delta("0", "y"),
            StreamPart::ToolCall{"c", "f", input, {}, {}, {}, {}}, finish("r"));
  core::DoGenerateResult whole;
  whole.content = {C::Reasoning{"why", std::nullopt}, C::Text{"Hey", std::nullopt},
                   C::ToolCall{"c", "f", input, {}, {}, {}, {}}};
  whole.finish_reason = {core::UnifiedFinishReason::Stop, "r"};
  whole.usage.input_tokens.total = 5;
  whole.usage.output_tokens.total = 3;
  model.generate_answer = whole;

  auto streamed = consume(model);
  // core_generate_text reads model.generate_answer, the same content as the scripted stream.
  auto generated = testing::run_sync(core_generate_text(model, std::string("p"), {}));
  ASSERT_TRUE(streamed.ok());
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(streamed->text, generated->text);
  EXPECT_EQ(streamed->reasoning_text, generated->reasoning_text);
  EXPECT_EQ(streamed->finish_reason, generated->finish_reason);
  EXPECT_EQ(streamed->raw_finish_reason, generated->raw_finish_reason);
  EXPECT_EQ(streamed->total_usage.input_tokens, generated->total_usage.input_tokens);
  EXPECT_EQ(streamed->total_usage.output_tokens, generated->total_usage.output_tokens);
  ASSERT_EQ(streamed->tool_calls.size(), generated->tool_calls.size());
  EXPECT_EQ(streamed->tool_calls[0].input, generated->tool_calls[0].input);
  // The two response messages must hold equal parts, compared with content_parts_eq.
  EXPECT_TRUE(core::content_parts_eq(
      message_parts(*streamed),
      std::get<std::vector<ContentPart>>(generated->response_messages[0].content)));
}

}  // namespace
}  // namespace welko::engine
