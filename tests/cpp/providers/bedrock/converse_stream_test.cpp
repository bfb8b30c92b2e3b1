/*
 * Checks how a Bedrock ConverseStream event-stream body becomes the library's stream parts. Each
 * test builds framed events with es_event and es_exception, runs bedrock_converse_stream_parts,
 * and compares every part serialised to JSON text. The table cases cover text, tool, citation,
 * reasoning and metadata events. Further tests replay a recorded fixture, check that failures and
 * early ends close with an Error part and a Finish of "error", and compare the joining of redacted
 * reasoning pieces with a plain reference fold over fixed and random inputs. The last test drives
 * the same parsing through the asynchronous stream wrapper.
 */
#include "providers/bedrock/converse_stream.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/text/base64.hpp"
#include "providers/aws/event_stream_frames.hpp"
#include "providers/bedrock/bedrock_fixtures.hpp"
#include "support/json_text.hpp"

namespace welko::providers::bedrock {
namespace {

using test::es_event;
using test::es_exception;

// Serialises every part so that a whole stream compares as one vector of strings; the model id and
// request id passed here are the values the ResponseMetadata line of kHead repeats.
std::vector<std::string> parts_text(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& p : bedrock_converse_stream_parts("m1", body, "req-1", "Mon, 14 Dec 2026"))
    out.push_back(core::serialize_stream_part(p));
  return out;
}

// The two parts that open every stream here, written before any event is read; the request id and
// model id match what parts_text passes in.
constexpr const char* kHead[] = {
    R"({"StreamStart":{"warnings":[]}})",
    R"({"ResponseMetadata":{"id":"req-1","timestamp":"Mon, 14 Dec 2026","model_id":"m1"}})"};

// Lets each case list only the parts that follow the fixed opening two.
std::vector<std::string> with_head(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {kHead[0], kHead[1]});
  return rest;
}

// These are macros rather than constants so that they join adjacent raw string literals at compile
// time. NO_USAGE is the usage written when no metadata event arrived: both totals are null and
// there is no raw member.
#define FINISH_STOP_END_TURN R"({"Finish":{"finish_reason":{"unified":"stop","raw":"end_turn"},)"
#define NO_USAGE R"("usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}})"

// One table row: a framed body and its expected serialised parts.
struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> parts;  // after StreamStart and ResponseMetadata
};

// Rules the rows pin down: a block's id is its contentBlockIndex as text, and a text or reasoning
// delta opens a block when none is open. A text delta for another index goes to the open block.
// Empty text deltas, and deltas for an index with no block (index 5), emit nothing. The input
// token total is inputTokens plus cacheReadInputTokens, so 10 and 3 give 13.
TEST(BedrockConverseStreamParts, Table) {
  // Tool blocks without a toolUseId get the id call-{index}. At the stop, the joined input deltas
  // are parsed for the ToolCall, and input that is not JSON becomes {}. At messageStop an open
  // text or reasoning block still gets its end part, but the tool block started at index 4 gets
  // none. A non-string stopReason gives raw null. A later metadata event replaces usage and
  // serviceTier, even when its usage is not an object. Provider metadata is written under both
  // amazonBedrock and bedrock.
  const Case kCases[] = {
      {"text block with usage",
       es_event("messageStart", R"({"role":"assistant"})") +
           es_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":0})") +
           es_event("messageStop", R"({"stopReason":"end_turn"})") +
           es_event(
               "metadata",
               R"({"usage":{"inputTokens":10,"outputTokens":5,"cacheReadInputTokens":3},"metrics":{"latencyMs":1}})"),
       {R"({"TextStart":{"id":"0"}})", R"({"TextDelta":{"id":"0","delta":"Hi"}})",
        R"({"TextEnd":{"id":"0"}})",
        FINISH_STOP_END_TURN
        R"("usage":{"input_tokens":{"total":13,"no_cache":10,"cache_read":3,"cache_write":0},)"
        R"("output_tokens":{"total":5,"text":5},"raw":{"inputTokens":10,"outputTokens":5,"totalTokens":null,)"
        R"("cacheReadInputTokens":3,"cacheWriteInputTokens":null}},"provider_metadata":null}})"}},
      {"tool block without id: call-{index}, input deltas joined",
       es_event("contentBlockStart",
                R"({"contentBlockIndex":2,"start":{"toolUse":{"name":"w"}}})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"{\"a\":"}}})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"1}"}}})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":5,"delta":{"toolUse":{"input":"lost"}}})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":2})") +
           es_event(
               "contentBlockStart",
               R"({"contentBlockIndex":3,"start":{"toolUse":{"toolUseId":"t9","name":"v"}}})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":3,"delta":{"toolUse":{"input":"{bad"}}})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":3})") +
           es_event("contentBlockStart",
                    R"({"contentBlockIndex":4,"start":{"toolUse":{"toolUseId":"never"}}})") +
           es_event("messageStop", R"({"stopReason":"tool_use"})"),
       {R"({"ToolInputStart":{"id":"call-2","tool_name":"w"}})",
        R"({"ToolInputDelta":{"id":"call-2","delta":"{\"a\":"}})",
        R"({"ToolInputDelta":{"id":"call-2","delta":"1}"}})", R"({"ToolInputEnd":{"id":"call-2"}})",
        R"({"ToolCall":{"tool_call_id":"call-2","tool_name":"w","input":{"a":1}}})",
        R"({"ToolInputStart":{"id":"t9","tool_name":"v"}})",
        R"({"ToolInputDelta":{"id":"t9","delta":"{bad"}})", R"({"ToolInputEnd":{"id":"t9"}})",
        R"({"ToolCall":{"tool_call_id":"t9","tool_name":"v","input":{}}})",
        R"({"ToolInputStart":{"id":"never","tool_name":""}})",
        R"({"Finish":{"finish_reason":{"unified":"tool-calls","raw":"tool_use"},)" NO_USAGE
        R"(,"provider_metadata":null}})"}},
      // With citations on, the answer's text still comes as "text" deltas; a "citation" delta
      // (botocore's CitationsDelta: title, source, sourceContent, location) carries no answer text.
      {"citation deltas between text deltas leave the text whole",
       es_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Revenue grew"}})") +
           es_event(
               "contentBlockDelta",
               R"({"contentBlockIndex":0,"delta":{"citation":{"title":"report","sourceContent":[{"text":"Revenue grew by 12%."}],)"
               R"("location":{"documentChar":{"documentIndex":0,"start":0,"end":20}}}}})") +
           es_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":" by 12%."}})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":0})") +
           es_event("messageStop", R"({"stopReason":"end_turn"})"),
       {R"({"TextStart":{"id":"0"}})", R"({"TextDelta":{"id":"0","delta":"Revenue grew"}})",
        R"({"TextDelta":{"id":"0","delta":" by 12%."}})", R"({"TextEnd":{"id":"0"}})",
        FINISH_STOP_END_TURN NO_USAGE R"(,"provider_metadata":null}})"}},
      {"text delta at index 1 goes to the open block of index 0; a messageStop without a reason "
       "gives stop",
       es_event("contentBlockStart", R"({"contentBlockIndex":0})") +
           es_event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"text":"x"}})") +
           es_event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"text":""}})") +
           es_event("messageStop", "{}"),
       {R"({"TextStart":{"id":"0"}})", R"({"TextDelta":{"id":"0","delta":"x"}})",
        R"({"TextEnd":{"id":"0"}})",
        R"({"Finish":{"finish_reason":{"unified":"stop","raw":null},)" NO_USAGE
        R"(,"provider_metadata":null}})"}},
      {"reasoning: a new index replaces the open block; signatures joined at the stop",
       es_event("contentBlockDelta",
                R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"a"}}})") +
           es_event(
               "contentBlockDelta",
               R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"text":"b","signature":"no"}}})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"signature":"s1"}}})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"signature":"s2"}}})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":0})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":1})") +
           es_event("messageStop", "{}"),
       {R"({"ReasoningStart":{"id":"0","provider_metadata":null}})",
        R"({"ReasoningDelta":{"id":"0","delta":"a","provider_metadata":null}})",
        R"({"ReasoningStart":{"id":"1","provider_metadata":null}})",
        R"({"ReasoningDelta":{"id":"1","delta":"b","provider_metadata":null}})",
        R"({"ReasoningEnd":{"id":"1","provider_metadata":{"amazonBedrock":{"signature":"s1s2"},"bedrock":{"signature":"s1s2"}}}})",
        R"({"Finish":{"finish_reason":{"unified":"stop","raw":null},)" NO_USAGE
        R"(,"provider_metadata":null}})"}},
      {"redacted reasoning: pieces joined as bytes, the data on the end; a later signature block",
       es_event(
           "contentBlockDelta",
           R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"redactedContent":"AQI="}}})") +
           es_event(
               "contentBlockDelta",
               R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"redactedContent":"Aw=="}}})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":0})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"text":"t"}}})") +
           es_event("contentBlockDelta",
                    R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"signature":"s"}}})") +
           es_event("contentBlockStop", R"({"contentBlockIndex":1})") +
           es_event(
               "contentBlockDelta",
               R"({"contentBlockIndex":2,"delta":{"reasoningContent":{"redactedContent":"!x"}}})") +
           es_event(
               "contentBlockDelta",
               R"({"contentBlockIndex":2,"delta":{"reasoningContent":{"redactedContent":"AQ=="}}})") +
           es_event("messageStop", R"({"stopReason":"end_turn"})"),
       {R"({"ReasoningStart":{"id":"0","provider_metadata":null}})",
        R"({"ReasoningEnd":{"id":"0","provider_metadata":{"amazonBedrock":{"redactedData":"AQID"},"bedrock":{"redactedData":"AQID"}}}})",
        R"({"ReasoningStart":{"id":"1","provider_metadata":null}})",
        R"({"ReasoningDelta":{"id":"1","delta":"t","provider_metadata":null}})",
        R"({"ReasoningEnd":{"id":"1","provider_metadata":{"amazonBedrock":{"signature":"s"},"bedrock":{"signature":"s"}}}})",
        R"({"ReasoningStart":{"id":"2","provider_metadata":null}})",
        R"({"ReasoningEnd":{"id":"2","provider_metadata":{"amazonBedrock":{"redactedData":"!xAQ=="},"bedrock":{"redactedData":"!xAQ=="}}}})",
        FINISH_STOP_END_TURN NO_USAGE R"(,"provider_metadata":null}})"}},
      {"metadata members in their fixed order, stop sequence last; later usage replaces; numeric "
       "stopReason",
       es_event("contentBlockStart", R"({"start":{}})") +
           es_event(
               "messageStop",
               R"({"stopReason":7,"additionalModelResponseFields":{"delta":{"stop_sequence":"END"}}})") +
           es_event("metadata",
                    R"({"usage":{"inputTokens":1},"serviceTier":{"type":"a"},"trace":{"x":1}})") +
           es_event("metadata", R"({"usage":"junk","serviceTier":{"type":"b"}})"),
       {R"({"TextStart":{"id":"0"}})", R"({"TextEnd":{"id":"0"}})",
        R"({"Finish":{"finish_reason":{"unified":"stop","raw":null},"usage":{"input_tokens":{"total":0,"no_cache":0,"cache_read":0,"cache_write":0},)"
        R"("output_tokens":{"total":0,"text":0},"raw":{"inputTokens":null,"outputTokens":null,"totalTokens":null,"cacheReadInputTokens":null,"cacheWriteInputTokens":null}},)"
        R"("provider_metadata":{"amazonBedrock":{"trace":{"x":1},"serviceTier":{"type":"b"},"stopSequence":"END"},)"
        R"("bedrock":{"trace":{"x":1},"serviceTier":{"type":"b"},"stopSequence":"END"}}}})"}},
      {"frames of other message types and payloads that are not JSON are skipped",
       test::es_message_raw(test::es_string_header(":message-type", "ping"), "{}") +
           es_event("contentBlockDelta", "not json") +
           es_event("contentBlockDelta", R"({"contentBlockIndex":"0","delta":{"text":"y"}})") +
           es_event("messageStop", "{}"),
       {R"({"TextStart":{"id":"0"}})", R"({"TextDelta":{"id":"0","delta":"y"}})",
        R"({"TextEnd":{"id":"0"}})",
        R"({"Finish":{"finish_reason":{"unified":"stop","raw":null},)" NO_USAGE
        R"(,"provider_metadata":null}})"}},
  };
  // In the reasoning row, the delta for index 1 starts block 1 without ending block 0, and the
  // stop for index 0 then emits nothing. The signature sent beside text "b" is left out of the
  // joined "s1s2".
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parts_text(c.body), with_head(c.parts));
  }
}

// Replays a recorded stream: the fixture is an array of [event type, payload] pairs, and each pair
// is framed as one event in order.
TEST(BedrockConverseStreamParts, ReasoningStreamFixture) {
  const boost::json::value events = test::bedrock_fixture("converse_stream_reasoning.json");
  std::string body;
  for (const auto& e : events.as_array()) {
    body += es_event(std::string(e.at(0).as_string()), test::text(e.at(1)));
  }
  const auto got = parts_text(body);
  ASSERT_EQ(got.size(), 11u);  // with StreamStart, ResponseMetadata, TextEnd and Finish
  // Compares the seven parts from index 2 up to, but not including, index 9. These are two
  // reasoning blocks, the second redacted and so without deltas, then the text block whose id 2
  // comes from its index.
  EXPECT_EQ(
      std::vector<std::string>(got.begin() + 2, got.begin() + 9),
      (std::vector<std::string>{
          R"({"ReasoningStart":{"id":"0","provider_metadata":null}})",
          R"({"ReasoningDelta":{"id":"0","delta":"The user greets me.","provider_metadata":null}})",
          R"({"ReasoningEnd":{"id":"0","provider_metadata":{"amazonBedrock":{"signature":"ErcBCkgIAxABGAIiQHq0b2tlbg=="},)"
          R"("bedrock":{"signature":"ErcBCkgIAxABGAIiQHq0b2tlbg=="}}}})",
          R"({"ReasoningStart":{"id":"1","provider_metadata":null}})",
          // The two deltas' bytes, as one Base64 text: the reply's form of the same block.
          R"({"ReasoningEnd":{"id":"1","provider_metadata":{"amazonBedrock":{"redactedData":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqus"},)"
          R"("bedrock":{"redactedData":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqus"}}}})",
          R"({"TextStart":{"id":"2"}})",
          R"({"TextDelta":{"id":"2","delta":"Hello!"}})",
      }));
}

// A failure in the body, or a body that ends before "messageStop", is never a clean end: the parts
// before it, one Error, the closing parts, Finish "error".
TEST(BedrockConverseStreamParts, FailuresEndWithErrorAndFinishError) {
  // Neither event names a contentBlockIndex, so both go to block 0. The second one, after, is
  // placed past each failure or cut short, so it never shows up.
  const std::string text = es_event("contentBlockDelta", R"({"delta":{"text":"a"}})");
  const std::string after = es_event("contentBlockDelta", R"({"delta":{"text":"b"}})");
  const std::string finish_error =
      R"({"Finish":{"finish_reason":{"unified":"error","raw":null},)" NO_USAGE
      R"(,"provider_metadata":null}})";
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // The first frame whole, then only the first 20 bytes of the next, so the frame decoder stops at
  // the end of text.
  const std::string cut = text + after.substr(0, 20);
  // Exception and error frames become an ApiCall error carrying the request id given to the
  // parser. An exception takes its code from its type and its message and response body from the
  // payload; an error frame takes code and message from its headers and has no body.
  const Case kCases[] = {
      {"throttling exception frame",
       text + es_exception("throttlingException", R"({"message":"Too many requests"})") + after,
       R"({"Error":{"error":{"ApiCall":{"status_code":null,"provider_code":"throttlingException",)"
       R"("message":"Too many requests","response_body":"{\"message\":\"Too many requests\"}",)"
       R"("request_id":"req-1","retry_after_ms":null,"is_retryable":false}}}})"},
      {"error frame with header message",
       text +
           test::es_message_raw(test::es_string_header(":message-type", "error") +
                                    test::es_string_header(":error-code", "InternalFailure") +
                                    test::es_string_header(":error-message", "boom"),
                                "") +
           after,
       R"({"Error":{"error":{"ApiCall":{"status_code":null,"provider_code":"InternalFailure",)"
       R"("message":"boom","response_body":null,"request_id":"req-1","retry_after_ms":null,"is_retryable":false}}}})"},
      {"cut message", cut, nullptr},
      // Whole frames, then the body ends: a connection closed cleanly mid-answer.
      {"no messageStop", text,
       R"({"Error":{"error":{"InvalidResponseData":"stream ended before the response was complete"}}})"},
      {"messageStop whose payload is not JSON", text + es_event("messageStop", "{"),
       R"({"Error":{"error":{"InvalidResponseData":"stream ended before the response was complete"}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = parts_text(c.body);
    // Seven parts in each case: the head, TextStart, TextDelta, the Error, then TextEnd closing
    // the open block and a Finish with reason error.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[2], R"({"TextStart":{"id":"0"}})");
    EXPECT_EQ(got[3], R"({"TextDelta":{"id":"0","delta":"a"}})");
    if (c.error) {
      EXPECT_EQ(got[4], c.error);
    } else {
      // The cut case reports where decoding stopped: the byte just past the whole first frame, out
      // of the body's length. If text is N bytes, the message reads byte N of N + 20.
      EXPECT_EQ(
          got[4],
          R"({"Error":{"error":{"InvalidResponseData":"event stream decoding stopped at byte )" +
              std::to_string(text.size()) + " of " + std::to_string(cut.size()) + R"("}}})");
    }
    EXPECT_EQ(got[5], R"({"TextEnd":{"id":"0"}})");
    EXPECT_EQ(got[6], finish_error);
  }
}

// The redacted data a block of "redactedContent" deltas ends with.
std::string joined_redacted(const std::vector<std::string>& pieces) {
  // Builds each frame's payload as a JSON object so that any piece text is escaped correctly, all
  // at block index 0; the stop then closes the block.
  std::string body;
  for (const std::string& piece : pieces) {
    boost::json::object delta;
    delta["contentBlockIndex"] = 0;
    delta["delta"] = {{"reasoningContent", {{"redactedContent", piece}}}};
    body += es_event("contentBlockDelta", test::text(delta));
  }
  body += es_event("contentBlockStop", R"({"contentBlockIndex":0})");
  // No request id or timestamp is needed; the first ReasoningEnd carries the joined data.
  for (const auto& part : bedrock_converse_stream_parts("m", body, std::nullopt, std::nullopt)) {
    if (const auto* end = std::get_if<core::StreamPart::ReasoningEnd>(&part.value)) {
      // Reads redactedData from the bedrock copy of the end part's provider metadata.
      const auto& bedrock = end->provider_metadata->as_object().at("bedrock").as_object();
      return std::string(bedrock.at("redactedData").as_string());
    }
  }
  // A marker that cannot match any expected join here, so a missing end part fails the comparison.
  return "(no ReasoningEnd)";
}

// The join, written as plainly as it is defined: two texts that each decode join as the Base64 of
// their bytes together, any other pair as text.
std::string reference_join(const std::vector<std::string>& pieces) {
  // Folds left, decoding the text joined so far again at each step. Once a pair has joined as
  // text, a later piece joins as bytes only if that whole text decodes. pieces.at(0) throws on an
  // empty list, which no caller here passes.
  std::string joined = pieces.at(0);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto head = core::base64_decode(joined);
    auto tail = core::base64_decode(pieces[i]);
    joined = head.ok() && tail.ok() ? core::base64_encode(*head + *tail) : joined + pieces[i];
  }
  return joined;
}

// Splits text into pieces of width characters, with the last piece holding whatever is left.
std::vector<std::string> cut_every(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += width) out.emplace_back(text.substr(at, width));
  return out;
}

// Each byte is the low eight bits of one draw, so the seeded generator gives the same bytes on
// every run.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

TEST(BedrockConverseStreamParts, RedactedPiecesCutAnywhereJoinToTheWholeText) {
  std::mt19937 rng(7);
  // 3,001 is one more than a multiple of three, so the last Base64 group holds one byte and two
  // pad characters.
  const std::string bytes = random_bytes(rng, 3001);  // 4,004 characters, ending in "=="
  const std::string whole = core::base64_encode(bytes);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  std::vector<std::string> blobs;  // each piece the Base64 of its own 1 to 5 bytes, padded
  // Lengths cycle 1, 2, 3, 4, 5 through n % 5 + 1, which is 15 bytes a cycle. Since 3,001 = 200 ×
  // 15 + 1, the last blob is one byte. Every blob decodes, so the join re-encodes the bytes in
  // order and must equal whole.
  for (std::size_t at = 0, n = 1; at < bytes.size(); at += n, n = n % 5 + 1) {
    blobs.push_back(core::base64_encode(bytes.substr(at, n)));
  }
  // With 399-character pieces, 4,004 = 10 × 399 + 14, which leaves the 14-character tail. With
  // 4,002, the final two padding characters form a piece of their own.
  const Case kCases[] = {
      {"every 399 characters: no piece decodes on its own, a 14-character tail",
       cut_every(whole, 399), whole},
      {"every 1,001 characters: a tail of one character", cut_every(whole, 1001), whole},
      {"every 4,002 characters: a tail of two padding characters", cut_every(whole, 4002), whole},
      {"every 3 characters", cut_every(whole, 3), whole},
      {"every 4 characters: each piece decodes", cut_every(whole, 4), whole},
      {"padded pieces of their own bytes", blobs, whole},
      {"a piece that never decodes joins as text", {"AQI=", "!x", "AQ=="}, "AQI=!xAQ=="},
      {"padding inside the text: joined as text", {"AQ==", "AQ", "ID"}, "AQ==AQID"},
  };
  // Each fixed case is checked against both the parser and the reference, so the reference is held
  // to the stated results before the random rounds rely on it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined_redacted(c.pieces), c.want);
    EXPECT_EQ(reference_join(c.pieces), c.want);
  }
  // Random pieces, cut from Base64 texts, padded blobs and stray characters, against the
  // definition.
  static const char* const kStray[] = {"=", "==", "!", "A", "AB", "ABC", "AB=", ""};
  // Three hundred rounds of one to eight draws each; a draw of kind 0 adds two pieces, so a round
  // holds up to sixteen.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> pieces;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < count; ++k) {
      switch (rng() % 3) {
        case 0: {
          const std::string text = core::base64_encode(random_bytes(rng, rng() % 9));
          // The cut point runs from 0 to the full length, so either half may be empty; an empty
          // text, from zero bytes, gives two empty pieces.
          std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
          pieces.push_back(text.substr(0, at));
          pieces.push_back(text.substr(at));
          break;
        }
        case 1:
          // Zero to three bytes, so this adds either an empty piece or one full padded group.
          pieces.push_back(core::base64_encode(random_bytes(rng, rng() % 4)));
          break;
        default:
          pieces.emplace_back(kStray[rng() % std::size(kStray)]);
      }
    }
    // Prints the pieces so that a failing round can be rebuilt; the fixed seed replays the same
    // rounds.
    SCOPED_TRACE(::testing::PrintToString(pieces));
    EXPECT_EQ(joined_redacted(pieces), reference_join(pieces));
  }
}

// Drives the parts through the asynchronous stream. A body of one messageStop gives three items,
// and with no request id or timestamp the ResponseMetadata has null for both.
TEST(BedrockConverseStreamEvents, YieldsThePartsThenEnds) {
  test::run_sync([]() -> boost::asio::awaitable<void> {
    auto stream = bedrock_converse_stream_events("m1", es_event("messageStop", "{}"), std::nullopt,
                                                 std::nullopt);
    std::vector<std::string> got;
    // next yields an empty optional at the end; each item is a result, checked ok before its part
    // is serialised.
    while (auto item = co_await stream->next()) {
      EXPECT_TRUE(item->ok());
      got.push_back(core::serialize_stream_part(**item));
    }
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], R"({"ResponseMetadata":{"id":null,"timestamp":null,"model_id":"m1"}})");
    // Once exhausted, the stream keeps reporting its end.
    EXPECT_FALSE(co_await stream->next());
  }());
}

}  // namespace
}  // namespace welko::providers::bedrock
