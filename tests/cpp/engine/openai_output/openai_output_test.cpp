/*
 * Tests how a generation result becomes an OpenAI-style chat completion. build_chat_completion
 * maps the content, finish reason, usage, logprobs and id, and serialize_chat_completion writes
 * the result as JSON text, which most tests compare exactly. Each content case is built twice:
 * once from a result passed as is, and once from its raw answer moved in. Both must give the same
 * message. The finish reason mapping, usage totals and id generation are also checked on their
 * own; new_chat_completion_id is called from four threads at once.
 */
#include "engine/openai_output/openai_output.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <regex>
#include <set>
#include <thread>

namespace welko::engine {
namespace {

using core::LanguageModelContent;
using Content = std::vector<LanguageModelContent>;

// Fixes the finish reason to Stop with no raw text and the response id to "resp-1", so each case
// varies only the content. Because a response id is present, it becomes the completion's id.
core::GenerateTextResult result_with(Content content) {
  core::GenerateTextResult r;
  r.raw.content = std::move(content);
  r.raw.finish_reason = core::FinishReason{core::UnifiedFinishReason::Stop, std::nullopt};
  r.raw.response.id = "resp-1";
  return r;
}

// The message member of the written completion: everything between "message": and "finish_reason".
std::string message_json(const ChatCompletion& c) {
  const std::string s = serialize_chat_completion(c);
  // 10 is the length of "message": with its quotes and colon, so a lands on the message's opening
  // brace. This only works while finish_reason directly follows the message in the written text.
  const auto a = s.find("\"message\":") + 10;
  const auto b = s.find(",\"finish_reason\"");
  return s.substr(a, b - a);
}

TEST(OpenAiOutput, MessageContentTable) {
  // Keys go in b before a, and the tool-call case expects the arguments in that insertion order,
  // not sorted.
  boost::json::object obj_input;
  obj_input["b"] = 1;
  obj_input["a"] = "x";
  struct Case {
    const char* name;
    Content content;
    const char* message;
  };
  // Raw bytes are base64-encoded ('h','i' gives aGk=), while a string payload is written
  // unchanged. Texts join with nothing between them. A file, source URL or tool result after
  // earlier content is preceded by a newline, yet texts after a file join it directly. A source
  // with no URL still yields a citation, with an empty url and no title.
  const Case cases[] = {
      {"empty", {}, R"({"role":"assistant","content":""})"},
      {"texts joined",
       {LanguageModelContent::Text{"Hel", {}}, LanguageModelContent::Text{"lo", {}}},
       R"({"role":"assistant","content":"Hello"})"},
      {"text then file",
       {LanguageModelContent::Text{"see", {}},
        LanguageModelContent::File{core::FileData::Data{core::Bytes{'h', 'i'}}, "text/plain", {}}},
       R"({"role":"assistant","content":"see\ndata:text/plain;base64,aGk="})"},
      {"file first, base64 kept as held",
       {LanguageModelContent::File{core::FileData::Data{std::string("QUJD")}, "image/png", {}}},
       R"({"role":"assistant","content":"data:image/png;base64,QUJD"})"},
      {"only tool calls: content null, null input is {}",
       {LanguageModelContent::ToolCall{"c1", "f", nullptr, {}, {}, {}, {}},
        LanguageModelContent::ToolCall{"c2", "g", obj_input, true, {}, {}, {}}},
       R"({"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{\"b\":1,\"a\":\"x\"}"}}]})"},
      {"source with url and title",
       {LanguageModelContent::Text{"t", {}},
        LanguageModelContent::Source{"s1", "url", "https://x.test", "X", {}}},
       R"({"role":"assistant","content":"t\nhttps://x.test","annotations":[)"
       R"({"type":"url_citation","url_citation":{"url":"https://x.test","title":"X"}}]})"},
      {"source with neither",
       {LanguageModelContent::Source{"s1", "document", {}, {}, {}}},
       R"({"role":"assistant","content":"","annotations":[)"
       R"({"type":"url_citation","url_citation":{"url":""}}]})"},
      {"tool results, error and not",
       {LanguageModelContent::ToolResult{"c", "calc", 3, true, {}, {}, {}},
        LanguageModelContent::ToolResult{"c", "calc", boost::json::array{1}, {}, {}, {}, {}}},
       R"({"role":"assistant","content":"[tool error: calc] 3\n[tool result: calc] [1]"})"},
      {"file, then texts",
       {LanguageModelContent::File{core::FileData::Data{std::string("QUJD")}, "image/png", {}},
        LanguageModelContent::Text{"a", {}}, LanguageModelContent::Text{"b", {}}},
       R"({"role":"assistant","content":"data:image/png;base64,QUJDab"})"},
      {"reasoning joined",
       {LanguageModelContent::Reasoning{"a", {}}, LanguageModelContent::Reasoning{"b", {}}},
       R"({"role":"assistant","content":"","reasoning_content":"ab"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::GenerateTextResult r = result_with(c.content);
    // Builds from the result as given, leaving r intact for the second build below.
    EXPECT_EQ(message_json(build_chat_completion(r, "m")), c.message);
    // From the answer itself, whose first text is moved into the content: the same message.
    EXPECT_EQ(message_json(build_chat_completion(std::move(r.raw), "m")), c.message);
  }
}

// From an answer given up, a long text becomes the content in its own buffer.
TEST(OpenAiOutput, AnswerTextIsMovedIntoTheContent) {
  // 4096 characters is far too long for a small-string buffer, so the text owns a heap buffer
  // whose address can be tracked.
  core::GenerateTextResult r =
      result_with({LanguageModelContent::Text{std::string(4096, 'x'), {}}});
  const char* text = std::get<LanguageModelContent::Text>(r.raw.content[0].value).text.data();
  const ChatCompletion c = build_chat_completion(std::move(r.raw), "m");
  ASSERT_TRUE(c.choices[0].message.content.has_value());
  // Equal addresses show the text's buffer was moved into the content rather than copied.
  EXPECT_EQ(c.choices[0].message.content->data(), text);
}

TEST(OpenAiOutput, FinishReasonMapping) {
  using U = core::UnifiedFinishReason;
  struct Case {
    U unified;
    std::optional<std::string> raw;
    const char* expected;
  };
  // Error maps to "stop" despite its raw text. Other passes its raw text through when present and
  // falls back to "stop" otherwise. Stop ignores a raw "end_turn".
  const Case cases[] = {
      {U::Stop, "end_turn", "stop"},
      {U::Length, {}, "length"},
      {U::ContentFilter, {}, "content_filter"},
      {U::ToolCalls, {}, "tool_calls"},
      {U::Error, "boom", "stop"},
      {U::Other, "weird", "weird"},
      {U::Other, {}, "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(map_finish_reason_openai({c.unified, c.raw}), c.expected);
  }
}

TEST(OpenAiOutput, EmptyUsageAndWholeShape) {
  auto r = result_with({});
  r.raw.response.model_id = "";  // present but empty wins over the argument
  const auto c = build_chat_completion(r, "arg-model");
  const std::string s = serialize_chat_completion(c);
  // Zero usage still writes cached_tokens 0 and an empty completion_tokens_details. With no
  // logprobs in the metadata, no logprobs member appears.
  EXPECT_EQ(s,
            R"({"id":"resp-1","object":"chat.completion","created":)" + std::to_string(c.created) +
                R"(,"model":"","choices":[{"index":0,"message":{"role":"assistant","content":""},)"
                R"("finish_reason":"stop"}],"usage":{"prompt_tokens":0,"completion_tokens":0,)"
                R"("total_tokens":0,"prompt_tokens_details":{"cached_tokens":0},)"
                R"("completion_tokens_details":{}}})");
}

TEST(OpenAiOutput, UsageAndLogprobs) {
  auto r = result_with({LanguageModelContent::Text{"x", {}}});
  // Without a response id a fresh id is generated; the model comes from the argument here.
  r.raw.response.id.reset();
  // Maps to prompt_tokens 10, cached_tokens 4 and cache_write_tokens 2. The output counts below
  // give completion_tokens 5 and reasoning_tokens 3, so the total is 10 + 5 = 15.
  r.raw.usage.input_tokens = {10, {}, 4, 2, {}, {}};
  r.raw.usage.output_tokens = {5, {}, {}, {}, {}, 3};
  boost::json::object openai;
  // A null logprobs under "openai" in the provider metadata still makes the choice write
  // "logprobs":null.
  openai["logprobs"] = nullptr;
  boost::json::object meta;
  meta["openai"] = openai;
  r.raw.provider_metadata = meta;
  const auto c = build_chat_completion(r, "arg-model");
  const std::string s = serialize_chat_completion(c);
  EXPECT_NE(s.find(R"("model":"arg-model")"), std::string::npos);
  EXPECT_NE(s.find(R"("finish_reason":"stop","logprobs":null})"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
                   R"("prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":2},)"
                   R"("completion_tokens_details":{"reasoning_tokens":3}})"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("system_fingerprint"), std::string::npos);

  // A non-object "openai" member counts as absent.
  meta["openai"] = 1;
  r.raw.provider_metadata = meta;
  EXPECT_FALSE(build_chat_completion(r, "m").choices[0].logprobs.has_value());
}

// The total of two large 32-bit counts saturates rather than wrapping around to a small number.
TEST(OpenAiOutput, TotalTokensSaturate) {
  core::Usage usage;
  // 4,000,000,000 + 500,000,000 = 4,500,000,000 is above 4,294,967,295. Wrapping would give
  // 205,032,704, while saturating gives the 32-bit maximum.
  usage.input_tokens.total = 4'000'000'000u;
  usage.output_tokens.total = 500'000'000u;
  EXPECT_EQ(map_usage_openai(usage).total_tokens, 4'294'967'295u);
}

TEST(OpenAiOutput, IdsAreUniqueAndWellFormed) {
  // "chatcmpl-" is 9 characters, followed by 24 hex digits; the counter is the last 12, read from
  // offset 21 below.
  const std::regex shape("chatcmpl-[0-9a-f]{12}[0-9a-f]{12}");
  std::vector<std::string> ids(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own 1000 slots, so ids needs no lock.
      for (int i = 0; i < 1000; ++i) ids[t * 1000 + i] = new_chat_completion_id();
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> unique(ids.begin(), ids.end());
  // A set of 4000 strings only keeps size 4000 if no id was handed out twice across the threads.
  EXPECT_EQ(unique.size(), ids.size());
  for (const auto& id : ids) {
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
  }
  // A response id is used verbatim and leaves the counter alone.
  const std::string before = new_chat_completion_id();
  auto r = result_with({});
  EXPECT_EQ(build_chat_completion(r, "m").id, "resp-1");
  const std::string after = new_chat_completion_id();
  const auto counter = [](const std::string& id) {
    return std::stoull(id.substr(21), nullptr, 16);
  };
  // The counter rose by exactly one between the two draws, so building a completion with a
  // response id drew no id. This assumes nothing else draws an id meanwhile.
  EXPECT_EQ(counter(after), counter(before) + 1);
}

}  // namespace
}  // namespace welko::engine
