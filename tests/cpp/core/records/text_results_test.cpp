/*
 * Pins the JSON written for generation results: the low-level DoGenerateResult, its content parts,
 * the text, object and streamed-aggregate results, and search response metadata. Each writer emits
 * members in a fixed order and writes each empty optional either as null or not at all, as the
 * expected strings show. sample_text_result builds one text result shared by several tests, and
 * the object result nests that whole text result under "raw". The last test checks a second output
 * form, SplicedJson, which keeps long strings apart and must join to the same bytes as the plain
 * string.
 */
#include "core/records/text_results.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

namespace welko::core {
namespace {

using LMC = LanguageModelContent;

// The default DoGenerateResult writes content and warnings as empty arrays, every other optional
// member as null, and a finish reason of "other" with raw null.
constexpr const char* kEmptyDoGenerate =
    R"({"content":[],"finish_reason":{"unified":"other","raw":null},)"
    R"("usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"warnings":[],)"
    R"("provider_metadata":null,"response":{"id":null,"timestamp":null,"model_id":null},)"
    R"("request_body":null,"response_headers":null})";

TEST(DoGenerateResultWriter, SmallestForm) {
  EXPECT_EQ(serialize_do_generate_result(DoGenerateResult{}), kEmptyDoGenerate);
}

// A present but empty header map writes as {}, not null, so an absent map and an empty one stay
// distinct in the output.
TEST(DoGenerateResultWriter, EmptyHeaderMapIsObject) {
  DoGenerateResult r;
  r.response_headers = HeaderMap{};
  EXPECT_NE(serialize_do_generate_result(r).find(R"("response_headers":{})"), std::string::npos);
  r.response_headers = HeaderMap{{"x-a", "1"}};
  EXPECT_NE(serialize_do_generate_result(r).find(R"("response_headers":{"x-a":"1"})"),
            std::string::npos);
}

// Within content parts, empty provider_metadata is dropped on Text but written as null on
// Reasoning. Source writes url and title as null. ToolCall drops unset flags but writes false, and
// its input may itself be null. String file data writes under "Base64".
TEST(LanguageModelContentWriter, NullVersusAbsent) {
  struct Case {
    const char* name;
    LanguageModelContent content;
    const char* json;
  };
  const Case cases[] = {
      {"text", LMC::Text{"hi", {}}, R"({"Text":{"text":"hi"}})"},
      {"text_meta", LMC::Text{"hi", boost::json::object{{"openai", boost::json::object{}}}},
       R"({"Text":{"text":"hi","provider_metadata":{"openai":{}}}})"},
      {"reasoning_null_meta", LMC::Reasoning{"r", {}},
       R"({"Reasoning":{"text":"r","provider_metadata":null}})"},
      {"source_nulls", LMC::Source{"s1", "url", {}, {}, {}},
       R"({"Source":{"id":"s1","source_type":"url","url":null,"title":null}})"},
      {"tool_call_absent_flags", LMC::ToolCall{"c", "f", boost::json::object{}, {}, {}, {}, {}},
       R"({"ToolCall":{"tool_call_id":"c","tool_name":"f","input":{}}})"},
      {"tool_call_false_flag", LMC::ToolCall{"c", "f", nullptr, false, {}, "ts", {}},
       R"({"ToolCall":{"tool_call_id":"c","tool_name":"f","input":null,"provider_executed":false,"thought_signature":"ts"}})"},
      {"tool_result", LMC::ToolResult{"c", "f", 1, {}, {}, true, {}},
       R"({"ToolResult":{"tool_call_id":"c","tool_name":"f","result":1,"dynamic":true}})"},
      {"file", LMC::File{FileData::Data{std::string("QQ==")}, "image/png", {}},
       R"({"File":{"data":{"Data":{"data":{"Base64":"QQ=="}}},"media_type":"image/png"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::JsonWriter w(out);
    write_language_model_content(w, c.content);
    EXPECT_EQ(out, c.json);
  }
}

// Only some members are filled. Those left at their defaults appear in the expected strings as
// nulls, empty arrays or the default finish reason.
GenerateTextResult sample_text_result() {
  GenerateTextResult r;
  r.text = "Hello";
  // In the expected output this tool call drops its empty fields and writes the true value as
  // "dynamic".
  r.tool_calls.push_back({"c1", "f", boost::json::object{{"q", 0.5}}, {}, true, {}});
  r.finish_reason = {UnifiedFinishReason::Stop, "stop"};
  r.usage.input_tokens.total = 3;
  r.raw.content.push_back(LMC::Text{"Hello", {}});
  r.reasoning.push_back({"why"});
  r.reasoning_text = "why";
  r.sources.push_back({"s", "url", "https://a", {}});
  r.response_messages.push_back(ModelMessage{Role::Assistant, std::string("Hello")});
  r.raw_finish_reason = "stop";
  r.response.id = "resp";
  r.total_usage.input_tokens.total = 3;
  return r;
}

// raw is a whole DoGenerateResult left at its defaults apart from one Text part, so its other
// members match kEmptyDoGenerate. A source here drops its empty title, unlike the content-part
// Source, which writes title as null.
TEST(GenerateTextResultWriter, FifteenMembersInOrder) {
  const std::string out = serialize_generate_text_result(sample_text_result());
  EXPECT_EQ(
      out,
      R"({"text":"Hello","tool_calls":[{"tool_call_id":"c1","tool_name":"f","input":{"q":0.5},"dynamic":true}],)"
      R"("finish_reason":{"unified":"stop","raw":"stop"},)"
      R"("usage":{"input_tokens":{"total":3},"output_tokens":{"total":null}},"warnings":[],)"
      R"("raw":{"content":[{"Text":{"text":"Hello"}}],"finish_reason":{"unified":"other","raw":null},)"
      R"("usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"warnings":[],)"
      R"("provider_metadata":null,"response":{"id":null,"timestamp":null,"model_id":null},)"
      R"("request_body":null,"response_headers":null},)"
      R"("reasoning":[{"text":"why"}],"reasoning_text":"why",)"
      R"("sources":[{"id":"s","source_type":"url","url":"https://a"}],"files":[],)"
      R"("response_messages":[{"role":"assistant","content":"Hello"}],)"
      R"("raw_finish_reason":"stop","provider_metadata":null,)"
      R"("response":{"id":"resp","timestamp":null,"model_id":null},)"
      R"("total_usage":{"input_tokens":{"total":3},"output_tokens":{"total":null}}})");
}

// The object result writes its own members first, with reasoning null when unset. It then writes
// raw as exactly the output of serialize_generate_text_result, and closes with one brace.
TEST(GenerateObjectResultWriter, RawHoldsWholeTextResult) {
  GenerateObjectResult r;
  r.object = boost::json::object{{"a", 1.0}};
  r.raw = sample_text_result();
  const std::string out = serialize_generate_object_result(r);
  const std::string prefix =
      R"({"object":{"a":1.0},"finish_reason":{"unified":"other","raw":null},"raw_finish_reason":null,)"
      R"("usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"warnings":[],)"
      R"("reasoning":null,"provider_metadata":null,"response":{"id":null,"timestamp":null,"model_id":null},)"
      R"("raw":)";
  EXPECT_EQ(out, prefix + serialize_generate_text_result(r.raw) + "}");
}

// response is optional here: it writes as null while unset and as a full object of null members
// once set to ResponseInfo{}.
TEST(StreamTextResultAggregatedWriter, ResponseMayBeNull) {
  StreamTextResultAggregated r;
  r.files.push_back({FileData::Url{"https://f"}, "image/png"});
  r.response_messages.push_back(
      ModelMessage{Role::Assistant, std::vector<ContentPart>{ContentPart::Text{"x", {}}}});
  EXPECT_EQ(
      serialize_stream_text_result_aggregated(r),
      R"({"text":"","reasoning":[],"reasoning_text":"","tool_calls":[],"sources":[],)"
      R"("files":[{"data":{"Url":{"url":"https://f"}},"media_type":"image/png"}],)"
      R"("finish_reason":{"unified":"other","raw":null},"raw_finish_reason":null,)"
      R"("usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},)"
      R"("total_usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},)"
      R"("warnings":[],"provider_metadata":null,"response":null,)"
      R"("response_messages":[{"role":"assistant","content":[{"type":"text","text":"x"}]}]})");
  r.response = ResponseInfo{};
  EXPECT_NE(serialize_stream_text_result_aggregated(r).find(
                R"("response":{"id":null,"timestamp":null,"model_id":null})"),
            std::string::npos);
}

// Both members write as null when unset.
TEST(SearchResponseInfoWriter, NullMembers) {
  std::string out;
  json::JsonWriter w(out);
  write_response_metadata(w, SearchResponseInfo{});
  EXPECT_EQ(out, R"({"headers":null,"body":null})");
}

// The spliced forms of the three results join back into their plain texts, with a long reply
// (one with escapes and non-ASCII, one without) kept once however often the result repeats it.
TEST(TextResultWriters, SplicedFormsJoinToPlainText) {
  // reply mixes a quote, a newline and a non-ASCII byte pair with kSpliceMinBytes copies of 'r',
  // so its length passes the splice threshold even before escaping. thought passes it with plain
  // bytes alone.
  const std::string reply = "He said \"hi\"\n\xC3\xA9" + std::string(json::kSpliceMinBytes, 'r');
  const std::string thought(json::kSpliceMinBytes + 7, 't');
  GenerateTextResult r = sample_text_result();
  r.text = reply;
  r.raw.content = {LMC::Text{reply, {}}, LMC::Reasoning{thought, {}}};
  r.reasoning = {{thought}};
  r.reasoning_text = thought;
  r.response_messages = {ModelMessage{
      Role::Assistant, std::vector<ContentPart>{ContentPart::Text{reply, {}},
                                                ContentPart::Reasoning{thought, {}, {}}}}};

  json::SplicedJson text;
  // joined must match the plain string byte for byte. texts holds each long string once. holes
  // counts every place one is used: the reply in text, raw content and the response message, and
  // the thought in raw content, reasoning, reasoning_text and the response message.
  serialize_generate_text_result(r, text);
  EXPECT_EQ(text.joined(), serialize_generate_text_result(r));
  EXPECT_EQ(text.texts.size(), 2u);
  EXPECT_EQ(text.holes.size(), 7u);  // the reply three times, the thought four times

  // Setting reasoning to the same thought and nesting r adds more uses of the two strings but no
  // new text, so texts stays at two.
  GenerateObjectResult o;
  o.object = boost::json::object{{"a", 1.0}};
  o.reasoning = thought;
  o.raw = r;
  json::SplicedJson object_text;
  serialize_generate_object_result(o, object_text);
  EXPECT_EQ(object_text.joined(), serialize_generate_object_result(o));
  EXPECT_EQ(object_text.texts.size(), 2u);

  // The aggregate uses the reply and thought in three members, and they still share the same two
  // texts.
  StreamTextResultAggregated a;
  a.text = reply;
  a.reasoning_text = thought;
  a.response_messages = r.response_messages;
  json::SplicedJson stream_text;
  serialize_stream_text_result_aggregated(a, stream_text);
  EXPECT_EQ(stream_text.joined(), serialize_stream_text_result_aggregated(a));
  EXPECT_EQ(stream_text.texts.size(), 2u);
}

}  // namespace
}  // namespace welko::core
