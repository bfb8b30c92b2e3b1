/*
 * Checks core_generate_text against a ScriptedModel that returns a preset answer. It covers how
 * instructions and call options reach the model's CallOptions, and how the answer's content folds
 * in order into text, reasoning, tool calls, sources, files and one assistant message. It also
 * covers the recorder and session-store hooks each call triggers, error passthrough, and the
 * generate_end log event. The last test checks that write_folded_generate_result writes the same
 * bytes as serializing fold_generate_result, with long texts spliced once each. answer builds the
 * preset reply and generate runs the call synchronously.
 */
#include "engine/generation/text_generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <functional>

#include "core/log/logging.hpp"
#include "support/scoped_recording.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using core::ContentPart;
using core::LanguageModelContent;
using testing::ScriptedModel;

// Every answer has raw reason "raw-reason", 11 input and 7 output tokens, one unsupported "topK"
// warning and response id "resp-1", so tests can check each of these passes through.
core::DoGenerateResult answer(std::vector<LanguageModelContent> content,
                              core::UnifiedFinishReason reason = core::UnifiedFinishReason::Stop) {
  core::DoGenerateResult r;
  r.content = std::move(content);
  r.finish_reason = {reason, "raw-reason"};
  r.usage.input_tokens.total = 11;
  r.usage.output_tokens.total = 7;
  r.warnings.push_back(core::Warning::unsupported("topK"));
  r.response = {"resp-1", "2024-01-01T00:00:00Z", "m-1"};
  return r;
}

core::Result<core::GenerateTextResult> generate(const ScriptedModel& model,
                                                core::ModelPrompt prompt,
                                                core::GenerateTextOptions options = {}) {
  return testing::run_sync(core_generate_text(model, std::move(prompt), std::move(options)));
}

// The instructions become a System message placed before the user prompt, so the model sees two
// messages.
TEST(TextGeneration, InstructionsAndOptionsReachTheModel) {
  ScriptedModel model;
  model.generate_answer = answer({});
  core::GenerateTextOptions o;
  o.instructions = "be brief";
  o.session_id = "s-1";
  o.headers = core::HeaderMap{{"x-h", "v"}};
  o.max_retries = 0;
  ASSERT_TRUE(generate(model, std::string("hi"), std::move(o)).ok());
  ASSERT_EQ(model.seen.size(), 1u);
  const core::CallOptions& seen = model.seen[0];
  ASSERT_EQ(seen.prompt.size(), 2u);
  EXPECT_EQ(seen.prompt[0].role, core::Role::System);
  EXPECT_EQ(std::get<ContentPart::Text>(seen.prompt[0].content[0].value).text, "be brief");
  EXPECT_EQ(seen.prompt[1].role, core::Role::User);
  EXPECT_EQ(std::get<ContentPart::Text>(seen.prompt[1].content[0].value).text, "hi");
  EXPECT_EQ(seen.session_id, "s-1");
  EXPECT_EQ(seen.headers->at("x-h"), "v");
  // An explicit max_retries of 0 reaches the model as 0.
  EXPECT_EQ(seen.max_retries, 0u);
  // Nothing installed: no call id, no recording context.
  EXPECT_FALSE(seen.call_id.has_value());
  EXPECT_FALSE(seen.recording.has_value());
}

// Texts "Hel" and "lo" fold to "Hello", and reasonings "think " and "more" fold to "think more".
// Sources and files go to their own lists, and the tool result is left out of the message.
TEST(TextGeneration, FoldsContentInOrder) {
  boost::json::object sig_meta;
  sig_meta["anthropic"] = boost::json::object{{"signature", "SIG"}};
  boost::json::object text_meta;
  text_meta["openai"] = boost::json::object{{"k", 1}};
  ScriptedModel model;
  model.generate_answer = answer({
      LanguageModelContent::Reasoning{"think ", core::JsonValue(sig_meta)},
      LanguageModelContent::Text{"Hel", core::JsonValue(text_meta)},
      LanguageModelContent::ToolCall{
          "c1", "calc", boost::json::object{{"a", 1}}, true, true, std::string("ts"), {}},
      LanguageModelContent::Source{"s1", "url", "https://u.test", std::nullopt, {}},
      LanguageModelContent::File{core::FileData::Url{"https://f.test"}, "image/png", {}},
      LanguageModelContent::ToolResult{"c1", "calc", 2, {}, {}, {}, {}},
      LanguageModelContent::Reasoning{"more", std::nullopt},
      LanguageModelContent::Text{"lo", std::nullopt},
  });
  auto r = generate(model, std::string("p"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->reasoning_text, "think more");
  ASSERT_EQ(r->reasoning.size(), 2u);
  EXPECT_EQ(r->reasoning[1].text, "more");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The content's tool call has both flags set, but the folded tool call leaves provider_executed
  // and dynamic empty while keeping the thought signature "ts".
  EXPECT_FALSE(r->tool_calls[0].provider_executed.has_value());
  EXPECT_FALSE(r->tool_calls[0].dynamic.has_value());
  EXPECT_EQ(r->tool_calls[0].thought_signature, "ts");
  ASSERT_EQ(r->sources.size(), 1u);
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->raw.content.size(), 8u);  // ToolResult kept only here
  EXPECT_EQ(r->raw_finish_reason, "raw-reason");
  EXPECT_EQ(r->total_usage.input_tokens, r->usage.input_tokens);
  EXPECT_EQ(r->total_usage.output_tokens.total, 7u);
  EXPECT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->response.id, "resp-1");

  ASSERT_EQ(r->response_messages.size(), 1u);
  EXPECT_EQ(r->response_messages[0].role, core::Role::Assistant);
  const auto& parts = std::get<std::vector<ContentPart>>(r->response_messages[0].content);
  ASSERT_EQ(parts.size(), 5u);  // reasoning, text, tool call, reasoning, text
  const auto& first = std::get<ContentPart::Reasoning>(parts[0].value);
  EXPECT_EQ(first.signature, "SIG");
  EXPECT_EQ(first.provider_options, core::JsonValue(sig_meta));
  // The text's openai metadata is not carried onto the message's text part, unlike reasoning
  // metadata.
  EXPECT_FALSE(std::get<ContentPart::Text>(parts[1].value).provider_options.has_value());
  EXPECT_EQ(std::get<ContentPart::ToolCall>(parts[2].value).tool_call_id, "c1");
  EXPECT_FALSE(std::get<ContentPart::Reasoning>(parts[3].value).signature.has_value());
  EXPECT_EQ(std::get<ContentPart::Text>(parts[4].value).text, "lo");
}

// Empty content still produces exactly one assistant message, whose parts list is empty.
TEST(TextGeneration, EmptyContentGivesOneEmptyAssistantMessage) {
  ScriptedModel model;
  model.generate_answer = answer({});
  auto r = generate(model, std::string("p"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->reasoning_text, "");
  ASSERT_EQ(r->response_messages.size(), 1u);
  EXPECT_TRUE(std::get<std::vector<ContentPart>>(r->response_messages[0].content).empty());
}

// Each case sets whether a recorder and a session store are installed. ops is the recorder's log,
// and registered is what the store saw for session "s-1".
TEST(TextGeneration, RecorderAndSessionHooksInOrder) {
  struct Case {
    const char* name;
    bool recorder;
    bool store;
    std::vector<std::string> ops;
    std::vector<std::string> registered;
  };
  // Every recorded call starts with these three operations: begin, provider record, then transport
  // close.
  const std::vector<std::string> head{"begin_call test.scripted scripted-1 tagged",
                                      "set_provider_record test.scripted", "close_transport"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // The session is attached as "attach_session s-1 0" only when both the recorder and the store
  // exist. With the store alone, the session is registered as unrecorded and the recorder logs
  // nothing.
  const Case cases[] = {
      {"recorder only: the session id reaches nothing",
       true,
       false,
       with({"finish_call success tool-calls"}),
       {}},
      {"recorder and store",
       true,
       true,
       with({"attach_session s-1 0", "finish_call success tool-calls"}),
       {"s-1 recorded explicit"}},
      {"store only", false, true, {}, {"s-1 unrecorded explicit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedRecording rec(c.recorder, c.store);
    ScriptedModel model;
    model.generate_answer = answer({}, core::UnifiedFinishReason::ToolCalls);
    core::GenerateTextOptions o;
    o.session_id = "s-1";
    ASSERT_TRUE(generate(model, std::string("p"), std::move(o)).ok());
    EXPECT_EQ(rec.recorder->ops(), c.ops);
    if (c.store) {
      EXPECT_EQ(rec.store->registered, c.registered);
    }
    // A call id and a recording context reach the model only when a recorder is installed.
    EXPECT_EQ(model.seen[0].call_id.has_value(), c.recorder);
    EXPECT_EQ(model.seen[0].recording.has_value(), c.recorder);
  }
}

// A 429 API error comes back unchanged as the result's error and is recorded after the head
// operations. That gives four operations, the last being finish_call with the formatted error
// text.
TEST(TextGeneration, ModelErrorPassesThroughAndIsRecorded) {
  testing::ScopedRecording rec;
  core::ApiCallInfo info;
  info.status_code = 429;
  info.message = "slow down";
  info.response_body = "{\"error\":1}";
  info.retry_after_ms = 1500;
  info.is_retryable = true;
  const core::CoreError error = core::CoreError::api_call(info);
  ScriptedModel model;
  model.generate_answer = core::Result<core::DoGenerateResult>(error);
  auto r = generate(model, std::string("p"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), error);
  const auto ops = rec.recorder->ops();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops.back(), "finish_call error API call error: HTTP 429: slow down");
}

}  // namespace
}  // namespace welko::engine

namespace welko::engine {
namespace {

// One successful call and one failing call are made. Only the success logs generate_end, with the
// fields ok, duration_ms and finish_reason in that order, and the finish reason names
// ContentFilter.
TEST(TextGeneration, LogsGenerateEndOnlyOnSuccess) {
  core::ScopedLogCapture capture("welko_core::generate=info");
  testing::ScriptedModel model;
  model.generate_answer = answer({}, core::UnifiedFinishReason::ContentFilter);
  ASSERT_TRUE(generate(model, std::string("p")).ok());
  model.generate_answer = core::Result<core::DoGenerateResult>(core::CoreError::other("x"));
  ASSERT_FALSE(generate(model, std::string("p")).ok());

  const auto events = capture.events();
  ASSERT_EQ(capture.count("generate_end"), 1u);
  const auto& e = *std::find_if(events.begin(), events.end(),
                                [](const auto& ev) { return ev.message == "generate_end"; });
  EXPECT_EQ(e.target, "welko_core::generate");
  ASSERT_EQ(e.fields.size(), 3u);
  EXPECT_EQ(e.fields[0].first, "ok");
  EXPECT_EQ(e.fields[1].first, "duration_ms");
  EXPECT_EQ(e.fields[2].first, "finish_reason");
  EXPECT_NE(e.fields[2].second.find("ContentFilter"), std::string::npos);
  // An empty spans string shows the event was logged outside the call's span.
  EXPECT_EQ(e.spans, "");  // logged after the span closed
}

// Writing a model's answer as its folded result gives the text of the folded record, byte for
// byte, whatever the answer holds: the direct writer lays out the members on its own, so every
// kind of content and each optional member is in the table. A long reply is left out of the glue
// once however often the result repeats it (the spliced form keeps one view per distinct text).
TEST(TextGeneration, FoldedWritingMatchesTheFoldedRecord) {
  using LMC = LanguageModelContent;
  // The reply holds a quote, a newline and a two-byte UTF-8 character, so escaping is exercised.
  // Its length exceeds kSpliceMinBytes, so it is long enough to be spliced. thought is also above
  // the threshold.
  const std::string reply =
      "a \"long\" reply\n\xC3\xA9" + std::string(core::json::kSpliceMinBytes, 'r');
  const std::string thought(core::json::kSpliceMinBytes + 3, 't');
  boost::json::object sig_meta;
  sig_meta["anthropic"] = boost::json::object{{"signature", "SIG"}};
  const LMC tool_call{LMC::ToolCall{
      "c1", "calc", boost::json::object{{"a", 1}}, true, true, std::string("ts"), {}}};
  const LMC bare_tool_call{LMC::ToolCall{"c2", "now", nullptr, {}, {}, {}, {}}};
  const LMC source{LMC::Source{"s1", "url", "https://u.test", std::nullopt, {}}};
  const LMC titled_source{LMC::Source{"s2", "document", std::nullopt, "A \"title\"", {}}};
  const LMC file{LMC::File{core::FileData::Url{"https://f.test"}, "image/png", {}}};
  const LMC bytes_file{
      LMC::File{core::FileData::Data{core::Bytes{1, 200}}, "application/octet-stream", {}}};
  const LMC tool_result{LMC::ToolResult{"c1", "calc", 2, {}, {}, {}, {}}};

  core::Usage plain_usage;
  plain_usage.input_tokens = {11, 9, 2, std::nullopt, std::nullopt, std::nullopt};
  plain_usage.output_tokens = {7, std::nullopt, std::nullopt, std::nullopt, 5, 2};
  core::Usage raw_usage = plain_usage;
  raw_usage.raw = boost::json::object{
      {"prompt_tokens", 11},
      {"completion_tokens", 7},
      {"prompt_tokens_details", boost::json::object{{"cached_tokens", 2}, {"x\ny", 0.5}}}};

  struct Case {
    const char* name;
    std::vector<LMC> content;
    // long_texts counts distinct long strings. For "two long texts and a reasoning" it is 3:
    // reply, the joined text (reply followed by "lo"), and thought. For "long reasoning and text"
    // it is 2, because the joined text equals reply and the reasoning text equals thought.
    std::size_t long_texts;  // distinct long strings in the written text
    std::function<void(core::DoGenerateResult&)> more = [](core::DoGenerateResult&) {};
  };
  const Case cases[] = {
      {"empty content", {}, 0},
      {"one text", {LMC::Text{"Hello \"you\"\t", std::nullopt}}, 0},
      {"several texts", {LMC::Text{"Hel", {}}, LMC::Text{"lo", {}}, LMC::Text{"!", {}}}, 0},
      {"text and reasoning",
       {LMC::Reasoning{"why", core::JsonValue(sig_meta)}, LMC::Text{"because", {}}},
       0},
      {"reasonings with and without a signature",
       {LMC::Reasoning{"a", {}}, LMC::Reasoning{"b", core::JsonValue(sig_meta)},
        LMC::Reasoning{"c", boost::json::object{{"openai", 1}}}},
       0},
      {"tool calls", {tool_call, bare_tool_call}, 0},
      {"sources", {source, titled_source}, 0},
      {"files", {file, bytes_file}, 0},
      {"tool results", {tool_call, tool_result}, 0},
      {"text metadata", {LMC::Text{"x", boost::json::object{{"openai", 1}}}}, 0},
      {"warnings",
       {LMC::Text{"x", {}}},
       0,
       [](core::DoGenerateResult& r) {
         r.warnings = {core::Warning::unsupported("topK"),
                       core::Warning::unsupported("seed", "not \"here\""),
                       core::Warning{core::Warning::Compatibility{"tools", std::nullopt}},
                       core::Warning{core::Warning::Deprecated{"a", "b"}},
                       core::Warning{core::Warning::Other{"c"}}};
       }},
      {"provider metadata, no finish text",
       {LMC::Text{"x", {}}},
       0,
       [](core::DoGenerateResult& r) {
         r.provider_metadata = boost::json::object{{"openai", boost::json::object{{"id", "z"}}}};
         r.finish_reason.raw.reset();
         r.response = {};
       }},
      {"usage without raw",
       {LMC::Text{"x", {}}},
       0,
       [&](core::DoGenerateResult& r) { r.usage = plain_usage; }},
      {"usage with raw, request body and headers",
       {LMC::Text{"x", {}}},
       0,
       [&](core::DoGenerateResult& r) {
         r.usage = raw_usage;
         r.request_body = boost::json::object{{"model", "m"}};
         r.response_headers = core::HeaderMap{{"x-request-id", "q"}};
       }},
      {"long text", {LMC::Text{reply, std::nullopt}}, 1},
      {"long reasoning and text, with the rest",
       {LMC::Reasoning{thought, core::JsonValue(sig_meta)}, tool_call, LMC::Text{reply, {}}, source,
        file, tool_result},
       2},
      {"two long texts and a reasoning",
       {LMC::Text{reply, {}}, LMC::Text{"lo", {}}, LMC::Reasoning{thought, {}}},
       3},
      {"two reasonings",
       {LMC::Reasoning{thought, {}}, LMC::Text{reply, {}}, LMC::Reasoning{"more", {}}},
       3},
      {"long warning and finish text",
       {LMC::Text{"x", {}}},
       1,
       [&](core::DoGenerateResult& r) {
         // reply appears in both a warning and the raw finish reason, yet it counts as a single
         // long text.
         r.warnings = {core::Warning::unsupported("topK", reply)};
         r.finish_reason.raw = reply;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DoGenerateResult raw;
    raw.content = c.content;
    raw.finish_reason = {core::UnifiedFinishReason::Stop, "stop"};
    raw.response = {"resp-1", "2024-01-01T00:00:00Z", "m-1"};
    c.more(raw);
    // The reference bytes come from folding the answer into a record and serializing that record.
    const std::string expected = core::serialize_generate_text_result(fold_generate_result(raw));

    core::json::SplicedJson out;
    const FoldedTexts kept = write_folded_generate_result(raw, out);
    EXPECT_EQ(out.joined(), expected);
    // Each distinct long text is held once in out.texts, however often the written result repeats
    // it.
    EXPECT_EQ(out.texts.size(), c.long_texts);
  }
}

}  // namespace
}  // namespace welko::engine
