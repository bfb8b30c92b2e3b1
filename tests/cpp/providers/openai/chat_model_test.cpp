/*
 * Exercises the OpenAI-compatible chat model end to end against a local mock HTTP server. A
 * fixture builds settings aimed at the server, runs do_generate or do_stream to completion on a
 * coroutine, and flattens stream parts into short name strings for comparison. Tests check what is
 * sent (method, path, merged body, header order), how a full completion maps to content, usage and
 * metadata, the error texts, the order of stream parts and how streams end. Table tests clear the
 * server and enqueue a single reply per row.
 */
#include "providers/openai/chat_model.hpp"

#include <gtest/gtest.h>

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/stream_part.hpp"
#include "providers/openai/openai_fixtures.hpp"
#include "support/mock_server.hpp"

namespace welko::providers::openai {
namespace {

using core::ContentPart;

// A one-message "hi" prompt; max_retries 0 means each call makes exactly one HTTP attempt, which
// GenerateAnswerTable checks through the request count, even for the 503 row.
core::CallOptions hello() {
  core::CallOptions o;
  o.prompt.push_back({core::Role::User, {ContentPart::Text{"hi", std::nullopt}}, std::nullopt});
  o.max_retries = 0;
  return o;
}

class ChatModelTest : public ::testing::Test {
 protected:
  // The base URL ends in "/v1/", yet the request path is asserted as "/v1/chat/completions", so
  // joining must not double the slash; the 1 ms initial delay keeps any retry short.
  OpenAISettings settings() {
    OpenAISettings s =
        openai_settings_with_base_url(openai_settings_new("sk-test"), server_.url() + "/v1/");
    s.retry.initial_delay = std::chrono::milliseconds(1);
    return s;
  }
  core::Result<core::DoGenerateResult> generate(const core::LanguageModel& model,
                                                const core::CallOptions& o) {
    // The coroutine stores its result in out, and out is dereferenced after run_sync returns,
    // which relies on the coroutine having run to its end.
    std::optional<core::Result<core::DoGenerateResult>> out;
    test::run_sync(
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await model.do_generate(o)); }());
    return std::move(*out);
  }
  // Streams to the end; each part summarised by its variant name and, for deltas, the text.
  core::Result<std::vector<core::StreamPart>> stream(const core::LanguageModel& model,
                                                     const core::CallOptions& o) {
    std::optional<core::Result<std::vector<core::StreamPart>>> out;
    // A failure from do_stream itself becomes the returned error; a failed item fails the test but
    // is skipped rather than ending the loop, which stops only when next() yields an empty value.
    test::run_sync([&]() -> boost::asio::awaitable<void> {
      auto r = co_await model.do_stream(o);
      if (!r.ok()) {
        out.emplace(std::move(r).error());
        co_return;
      }
      std::vector<core::StreamPart> parts;
      while (auto item = co_await r->stream->next()) {
        EXPECT_TRUE(item->ok());
        if (item->ok()) parts.push_back(std::move(item->value()));
      }
      out.emplace(std::move(parts));
    }());
    return std::move(*out);
  }
  // Delta parts get a space and their text appended, so an empty delta shows as "TextDelta " with
  // a trailing space.
  static std::vector<std::string> names(const std::vector<core::StreamPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
      std::string s(p.variant_name());
      if (const auto* d = std::get_if<core::StreamPart::TextDelta>(&p.value)) s += " " + d->delta;
      if (const auto* d = std::get_if<core::StreamPart::ToolInputDelta>(&p.value))
        s += " " + d->delta;
      if (const auto* d = std::get_if<core::StreamPart::ReasoningDelta>(&p.value))
        s += " " + d->delta;
      out.push_back(s);
    }
    return out;
  }

  // Replies queued with enqueue are served to the model, requests() reports what arrived, and
  // clear() is called between table rows.
  testing::MockServer server_;
};

// Shows the header rules in a real request: the settings Authorization replaces the key, the
// caller's lower-case authorization differs in case and so is kept beside it, and the caller's
// Content-Type stays while ours is added last. The two body overrides merge: seed is added after
// temperature, and the two "extra" objects combine into {"a":1,"b":2}.
TEST_F(ChatModelTest, GenerateSendsHeadersAndBodyAndMapsTheWholeAnswer) {
  server_.enqueue(test::json_reply(test::fixture("completion_full.json")));
  OpenAISettings s = settings();
  s.organization = "org-1";
  s.project = "proj-1";
  s.headers = std::map<std::string, std::string>{{"Authorization", "Bearer from-settings"},
                                                 {"X-Extra", "1"}};
  s.body_overrides = test::json(R"({"seed":1,"extra":{"a":1}})");
  auto model = openai_chat_model_new(s, "gpt-4o");
  core::CallOptions o = hello();
  o.headers = std::map<std::string, std::string>{{"authorization", "lower"},
                                                 {"Content-Type", "text/plain"}};
  o.body_overrides = test::json(R"({"extra":{"b":2}})");
  o.temperature = 0.5;

  auto r = generate(*model, o);
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.at("method").as_string(), "POST");
  EXPECT_EQ(req.at("path").as_string(), "/v1/chat/completions");
  EXPECT_EQ(
      req.at("body").as_string(),
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"seed":1,"extra":{"a":1,"b":2}})");
  // One "Authorization" (the settings header replaced the key), the caller's lower-case one, both
  // Content-Types with ours last.
  std::vector<std::string> seen;
  // Each header arrives as a [name, value] pair; only the names under test are kept, so any other
  // headers the client adds do not affect the comparison.
  for (const auto& h : req.at("headers").as_array()) {
    std::string name(h.as_array()[0].as_string());
    if (name == "Authorization" || name == "authorization" || name == "Content-Type" ||
        name.starts_with("OpenAI-") || name == "X-Extra")
      seen.push_back(name + ": " + std::string(h.as_array()[1].as_string()));
  }
  // std::map order puts the caller's Content-Type between Authorization and the OpenAI-* names and
  // puts lower-case authorization after X-Extra; the application/json entry comes last, after all
  // map entries.
  const std::vector<std::string> expected_headers = {"Authorization: Bearer from-settings",
                                                     "Content-Type: text/plain",
                                                     "OpenAI-Organization: org-1",
                                                     "OpenAI-Project: proj-1",
                                                     "X-Extra: 1",
                                                     "authorization: lower",
                                                     "Content-Type: application/json"};
  EXPECT_EQ(seen, expected_headers);

  const core::DoGenerateResult& g = *r;
  ASSERT_EQ(g.content.size(), 4u);  // Text, two ToolCalls, Source; the second choice is ignored
  EXPECT_EQ(std::get<core::LanguageModelContent::Text>(g.content[0].value).text, "It is sunny.");
  const auto& call1 = std::get<core::LanguageModelContent::ToolCall>(g.content[1].value);
  EXPECT_EQ(call1.tool_call_id, "call_1");
  EXPECT_EQ(test::text(call1.input), R"({"city":"Paris"})");
  EXPECT_EQ(test::text(std::get<core::LanguageModelContent::ToolCall>(g.content[2].value).input),
            R"("not json")");
  const auto& source = std::get<core::LanguageModelContent::Source>(g.content[3].value);
  EXPECT_EQ(source.id, "annotation-0");
  EXPECT_EQ(source.url, "https://example.com/f");
  EXPECT_EQ(source.title, "Forecast");
  // The unified reason is paired with the provider's raw word.
  EXPECT_EQ(g.finish_reason,
            (core::FinishReason{core::UnifiedFinishReason::ToolCalls, "tool_calls"}));
  // In both expected usages the two detail fields add up to the total: 70 + 30 = 100 input and 15
  // + 5 = 20 output.
  EXPECT_EQ(g.usage.input_tokens,
            (core::TokenUsage{100, 70, 30, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(g.usage.output_tokens,
            (core::TokenUsage{20, std::nullopt, std::nullopt, std::nullopt, 15, 5}));
  EXPECT_EQ(
      test::text(*g.provider_metadata),
      R"({"openai":{"logprobs":[{"token":"It","logprob":-0.1,"bytes":[73,116],"top_logprobs":[]}],"acceptedPredictionTokens":2,"rejectedPredictionTokens":1}})");
  EXPECT_EQ(g.response,
            (core::ResponseInfo{"chatcmpl-1", "2023-11-14T22:13:20+00:00", "gpt-4o-2024-08-06"}));
  // The recorded request body must be byte-for-byte what the server received.
  EXPECT_EQ(test::text(*g.request_body), std::string(req.at("body").as_string()));
  EXPECT_EQ(g.response_headers->at("x-request-id"), "req-1");
}

// Every row gets a single reply; a success is rendered as the content array plus the finish word,
// a failure as the formatted error.
TEST_F(ChatModelTest, GenerateAnswerTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;  // serialized content + finish reason, or the error display
  };
  const Case kCases[] = {
      {"reasoning only, empty content",
       test::json_reply(test::fixture("completion_reasoning.json")),
       R"([{"Reasoning":{"text":"think","provider_metadata":null}}] content-filter)"},
      {"no choices", test::json_reply(test::fixture("completion_no_choices.json")),
       "invalid response data: no choices in response"},
      {"not JSON", test::json_reply("<html>"),
       "JSON parse error: expected value at line 1 column 1"},
      {"missing usage", test::json_reply(R"({"id":"x","model":"m","choices":[]})"),
       "invalid response data: missing field `usage`"},
      {"503 is not retried when the call allows no retries", R"({"status":503,"body":"busy"})",
       "API call error: HTTP 503: busy"},
      {"401 with an error object", test::json_reply(test::fixture("error_body.json"), 401),
       "API call error: HTTP 401: Incorrect API key provided"},
  };
  auto model = openai_chat_model_new(settings(), "gpt-4o");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.clear();
    server_.enqueue(c.reply);
    auto r = generate(*model, hello());
    std::string got;
    if (r.ok()) {
      std::string content;
      core::json::JsonWriter w(content);
      w.begin_array();
      for (const auto& item : r->content) core::write_language_model_content(w, item);
      w.end_array();
      got = content + " " + std::string(core::finish_reason_word(r->finish_reason.unified));
    } else {
      got = core::fmt_core_error(r.error());
      // For the 401 row, the provider code taken from the error body is checked as well.
      if (r.error().api() && r.error().api()->status_code == 401) {
        EXPECT_EQ(r.error().api()->provider_code, "invalid_request_error");
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(server_.requests().size(), 1u);  // max_retries 0: one attempt
  }
}

// A prompt that fails conversion must be rejected before any HTTP request is made, so the server
// sees zero requests.
TEST_F(ChatModelTest, BodyErrorSendsNothing) {
  auto model = openai_chat_model_new(settings(), "gpt-4o");
  core::CallOptions o = hello();
  o.prompt[0].content.push_back(
      ContentPart::FileUrl{"https://x/a.pdf", "application/pdf", std::nullopt});
  auto r = generate(*model, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::CoreError::invalid_argument("PDF file parts with URLs"));
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Raw chunks are off, so no Raw parts appear, and "[DONE]" is appended after the fixture chunks.
// TextEnd and ToolInputEnd only come after all deltas, just before ToolCall and Finish.
TEST_F(ChatModelTest, StreamTextAndToolCallWithUsage) {
  auto events = test::fixture_chunks("chunks_text_tools.json");
  events.push_back("[DONE]");
  server_.enqueue(test::sse_reply(events));
  auto model = openai_chat_model_new(settings(), "gpt-4o");
  core::CallOptions o = hello();
  o.include_raw_chunks = false;
  auto r = stream(*model, o);
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  const std::vector<std::string> expected = {"StreamStart",
                                             "ResponseMetadata",
                                             "TextStart",
                                             "TextDelta ",
                                             "TextDelta Hel",
                                             "TextDelta lo",
                                             "ToolInputStart",
                                             "ToolInputDelta {\"city\":",
                                             "ToolInputDelta \"Paris\"}",
                                             "TextEnd",
                                             "ToolInputEnd",
                                             "ToolCall",
                                             "Finish"};
  EXPECT_EQ(names(*r), expected);
  // Index 11 is the position of ToolCall in the expected list, counted from 0.
  const auto& call = std::get<core::StreamPart::ToolCall>((*r)[11].value);
  EXPECT_EQ(call.tool_call_id, "call_9");
  EXPECT_EQ(test::text(call.input), R"({"city":"Paris"})");
  const auto& finish = std::get<core::StreamPart::Finish>(r->back().value);
  EXPECT_EQ(finish.finish_reason.unified, core::UnifiedFinishReason::ToolCalls);
  EXPECT_EQ(finish.usage.input_tokens.total, 9u);
  EXPECT_EQ(finish.usage.input_tokens.cache_read, 2u);
  EXPECT_EQ(finish.usage.output_tokens.total, 4u);
  const auto& meta = std::get<core::StreamPart::ResponseMetadata>((*r)[1].value);
  EXPECT_EQ(meta.timestamp, "2023-11-14T22:13:20+00:00");

  // Streaming adds stream true and asks for usage through stream_options.
  auto req = server_.requests().at(0);
  EXPECT_EQ(
      req.at("body").as_string(),
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
}

// Usage is read from the x_groq key, and the reply has no "[DONE]", so the stream must still
// finish when the body just ends. With raw chunks on, a Raw part follows StreamStart, and the
// asserted body has no stream_options.
TEST_F(ChatModelTest, StreamGroqUsageAndRawChunks) {
  OpenAISettings s = settings();
  s.provider = "groq";
  s.profile.stream_usage_key = "x_groq";
  server_.enqueue(test::sse_reply(test::fixture_chunks("chunks_groq_usage.json")));  // no [DONE]
  auto model = openai_chat_model_new(s, "llama");
  core::CallOptions o = hello();
  o.include_raw_chunks = true;
  auto r = stream(*model, o);
  ASSERT_TRUE(r.ok());
  const std::vector<std::string> expected = {
      "StreamStart", "Raw", "ResponseMetadata", "TextStart", "TextDelta hi", "TextEnd", "Finish"};
  EXPECT_EQ(names(*r), expected);
  EXPECT_EQ(std::get<core::StreamPart::Finish>(r->back().value).usage.input_tokens.total, 7u);
  EXPECT_EQ(server_.requests().at(0).at("body").as_string(),
            R"({"model":"llama","messages":[{"role":"user","content":"hi"}],"stream":true})");
}

// An error event as the very first event makes do_stream itself fail; a later error event, a
// malformed chunk or a cut connection instead yields an Error part, then closes the open reasoning
// block, then finishes with reason "error".
TEST_F(ChatModelTest, StreamEndingsTable) {
  const auto reasoning = test::fixture_chunks("chunks_reasoning.json");
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> expected;  // parts, or one "error: ..." line when do_stream fails
  };
  const Case kCases[] = {
      {"first event is an error",
       test::sse_reply({R"({"error":{"message":"quota","type":"insufficient_quota"}})"}),
       {"error: API call error: quota"}},
      {"error event later",
       test::sse_reply({reasoning[0], R"({"error":{"message":"overloaded"}})", reasoning[1]}),
       {"StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta a", "Error",
        "ReasoningEnd", "Finish error"}},
      {"malformed chunk",
       test::sse_reply({reasoning[0], "{oops"}),
       {"StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta a", "Error",
        "ReasoningEnd", "Finish error"}},
      {"connection cut",
       test::sse_reply({reasoning[0], reasoning[1]}, "reset", 300),
       {"StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta a", "ReasoningDelta b",
        "Error", "ReasoningEnd", "Finish error"}},
      {"reasoning then text",
       test::sse_reply({reasoning[0], reasoning[1], reasoning[2], "[DONE]"}),
       {"StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta a", "ReasoningDelta b",
        "ReasoningEnd", "TextStart", "TextDelta c", "TextEnd", "Finish stop"}},
  };
  auto model = openai_chat_model_new(settings(), "deepseek-reasoner");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.clear();
    server_.enqueue(c.reply);
    auto r = stream(*model, hello());
    std::vector<std::string> got;
    if (!r.ok()) {
      got.push_back("error: " + core::fmt_core_error(r.error()));
    } else {
      got = names(*r);
      // Adds the finish word to the last name, which every successful row expects to be Finish.
      got.back() +=
          " " + std::string(core::finish_reason_word(
                    std::get<core::StreamPart::Finish>(r->back().value).finish_reason.unified));
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The provider id comes from settings, an empty model id is kept as is, and a key passed to
// openai_settings_new is recorded as "explicit".
TEST(OpenAIChatModel, IdentityAndRecord) {
  OpenAISettings s = openai_settings_new("k");
  s.provider = "groq";
  auto model = openai_chat_model_new(s, "");
  EXPECT_EQ(model->provider_id(), "groq");
  EXPECT_EQ(model->model_id(), "");
  EXPECT_EQ(model->specification_version(), "v4");
  core::ProviderRecord record = model->provider_record();
  EXPECT_EQ(record.provider, "groq");
  EXPECT_EQ(record.api_key_source, "explicit");
}

}  // namespace
}  // namespace welko::providers::openai
