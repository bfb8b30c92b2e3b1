/*
 * Tests the reader for a whole model prompt, the reader and writers for one recorded prompt
 * message, and the comparison of message lists. prompt_from turns text into a JSON value and hands
 * it to deserialize_model_prompt. show writes the result back as one string, so each accepted case
 * compares a single string. Failure rows go through testing::expect_failure, which checks the
 * error kind and either the whole message or only the text before the position suffix. A bad
 * prompt always fails with one unpositioned message, while a bad single message names the exact
 * field at a position.
 */
#include "core/records/prompt_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "core/json/json_reader.hpp"
#include "core/records/read_case.hpp"

namespace welko::core {
namespace {

using testing::kData;
using testing::ReadFailure;

// Every prompt failure carries exactly this text: the failure loop builds its expectation with
// positioned false, so no " at line" suffix may follow.
constexpr const char* kPromptMismatch =
    "data did not match any variant of untagged enum ModelPrompt";

// JSON syntax is checked first, by EXPECT_TRUE naming the input, so a reader failure in the tables
// always comes from deserialize_model_prompt and never from parsing.
Result<ModelPrompt> prompt_from(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return deserialize_model_prompt(*v);
}

// The prompt written back as messages, so one string shows what was read.
std::string show(const ModelPrompt& p) {
  // A text prompt shows as "text:" plus the string, so "" gives "text:" and "hello" gives
  // "text:hello", which can never be taken for a message list starting with "[".
  if (const auto* text = std::get_if<std::string>(&p)) return "text:" + *text;
  // Messages are written through one JsonWriter into out, between brackets added by hand, so every
  // message's form comes from write_model_message.
  std::string out = "[";
  json::JsonWriter w(out);
  for (const auto& m : std::get<std::vector<ModelMessage>>(p)) write_model_message(w, m);
  out += "]";
  return out;
}

// Both message forms are accepted: the pair ["user","hi"] and the object. Unknown keys such as
// name and id are dropped, a role may be written as {"user":null}, member order is normalised, a
// reasoning part gains "signature":null, and the tool result key "output" shows as "result".
TEST(ModelPromptReader, Accepted) {
  struct Case {
    const char* input;
    const char* shown;
  };
  const Case cases[] = {
      {R"("")", "text:"},
      {R"("hello")", "text:hello"},
      {"[]", "[]"},
      {R"([["user","hi"]])", R"([{"role":"user","content":"hi"}])"},
      {R"([{"role":"user","content":"hi"}])", R"([{"role":"user","content":"hi"}])"},
      {R"([{"role":{"user":null},"content":"hi","name":"x","id":3}])",
       R"([{"role":"user","content":"hi"}])"},
      {R"([{"content":[],"role":"system"}])", R"([{"role":"system","content":[]}])"},
      {R"([{"role":"assistant","content":[{"type":"reasoning","text":"r"}]}])",
       R"([{"role":"assistant","content":[{"type":"reasoning","text":"r","signature":null}]}])"},
      // A caller's prompt is buffered before its parts are read, so a variant index stands for
      // the tag there.
      {R"([{"role":"user","content":[{"type":0,"text":"hi"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
      {R"([{"role":"tool","content":[{"type":"tool_result","tool_call_id":"c","output":[1]}]}])",
       R"([{"role":"tool","content":[{"type":"tool_result","tool_call_id":"c","result":[1]}]}])"},
  };
  // ASSERT_TRUE ends the whole test before show reads a Result that holds an error; SCOPED_TRACE
  // names the failing input row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = prompt_from(c.input);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(show(*p), c.shown);
  }
}

// Scalars, a bare object, a pair of the wrong length, a capitalised role, a part index out of
// range and a bare string in the list all fail alike. The second row shows that one bad message
// among good ones fails the whole prompt with the same text.
TEST(ModelPromptReader, EveryFailureIsTheUntaggedMessage) {
  const char* inputs[] = {
      "5",
      "true",
      "null",
      R"({"role":"user","content":"hi"})",
      R"([{"role":"user","content":"a"},{"role":"function","content":"b"}])",
      R"([{"role":{"user":true},"content":"hi"}])",
      R"([{"content":"hi"}])",
      R"([["user"]])",
      R"([["user","hi","extra"]])",
      R"([{"role":"user","content":5}])",
      R"([{"role":"user","content":[{"type":"text"}]}])",
      R"([{"role":"user","content":[{"type":9,"text":"hi"}]}])",
      R"([{"role":"User","content":"hi"}])",
      R"(["hi"])",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    auto p = prompt_from(in);
    ASSERT_FALSE(p.ok());
    // The expectation built here has positioned false and kind kData, so the message must equal
    // kPromptMismatch exactly.
    testing::expect_failure(p.error(), {in, kPromptMismatch, false, kData});
  }
}

// A message read without provider_options holds none, yet writes back with
// "provider_options":null. The string writer and the value path must give the same bytes.
TEST(PromptMessageReader, RecordedForm) {
  auto m = read_prompt_message(R"({"role":"user","content":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_FALSE(m->provider_options.has_value());
  std::string out;
  serialize_prompt_message(*m, out);
  EXPECT_EQ(out,
            R"({"role":"user","content":[{"type":"text","text":"hi"}],"provider_options":null})");
  EXPECT_EQ(json::value_to_string(prompt_message_to_value(*m)), out);

  // The array form has exactly three elements: role, content array and provider options.
  auto a = read_prompt_message(R"(["assistant",[],{"openai":{"x":1}}])");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->role, Role::Assistant);
  EXPECT_TRUE(a->provider_options.has_value());

  // A role written as a single-key object with a null value reads like the plain string.
  auto u = read_prompt_message(R"({"role":{"tool":null},"content":[],"provider_options":null})");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->role, Role::Tool);
}

// Each row names the exact fault and carries a position. A role of {}, one with two keys, or a
// number reports "expected value" with kind kSyntax, not kData. A part tag given as index 0, which
// the prompt reader accepted, fails here. A two-element array fails for its length.
TEST(PromptMessageReader, Failures) {
  const ReadFailure cases[] = {
      {"{}", "missing field `role`", true, kData},
      {R"({"content":[]})", "missing field `role`", true, kData},
      {R"({"role":"user"})", "missing field `content`", true, kData},
      {R"({"role":"user","role":"user","content":[]})", "duplicate field `role`", true, kData},
      {R"({"role":"function","content":[]})",
       "unknown variant `function`, expected one of `system`, `user`, `assistant`, `tool`", true,
       kData},
      {R"({"role":{"user":true},"content":[]})", "invalid type: boolean `true`, expected unit",
       true, kData},
      {R"({"role":{},"content":[]})", "expected value", true, testing::kSyntax},
      {R"({"role":{"user":null,"tool":null},"content":[]})", "expected value", true,
       testing::kSyntax},
      {R"({"role":5,"content":[]})", "expected value", true, testing::kSyntax},
      {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence",
       true, kData},
      {R"({"role":"user","content":[{"type":0,"text":"hi"}]})",
       "invalid type: integer `0`, expected variant identifier", true, kData},
      {R"(["user",[]])",
       "invalid length 2, expected struct LanguageModelPromptMessage with 3 elements", true, kData},
      {"5", "invalid type: integer `5`, expected struct LanguageModelPromptMessage", true, kData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_prompt_message(c.input);
    ASSERT_FALSE(r.ok());
    testing::expect_failure(r.error(), c);
  }
}

// Reads the message, records a failed read against its input, and moves the value out of the
// Result.
LanguageModelPromptMessage message(const char* text) {
  auto m = read_prompt_message(text);
  EXPECT_TRUE(m.ok()) << text;
  return std::move(m).value();
}

// Provider options compare as JSON objects: key order does not matter, but 1 and 1.0 differ.
// Absent options equal null but not {}. Content is compared part by part, so an extra identical
// part makes two messages unequal.
TEST(PromptMessagesEq, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  };
  const Case cases[] = {
      {R"({"role":"user","content":[],"provider_options":{"a":1,"b":2}})",
       R"({"role":"user","content":[],"provider_options":{"b":2,"a":1}})", true},
      {R"({"role":"user","content":[],"provider_options":{"a":1}})",
       R"({"role":"user","content":[],"provider_options":{"a":1.0}})", false},
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[],"provider_options":{}})",
       false},
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[],"provider_options":null})",
       true},
      {R"({"role":"user","content":[]})", R"({"role":"system","content":[]})", false},
      {R"({"role":"user","content":[{"type":"text","text":"a"}]})",
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"a"}]})",
       false},
      {R"({"role":"user","content":[{"type":"tool_call","tool_call_id":"c","tool_name":"f","input":{"n":-1}}]})",
       R"({"role":"user","content":[{"type":"tool_call","tool_call_id":"c","tool_name":"f","input":{"n":-1}}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + std::string(" vs ") + c.b);
    std::vector<LanguageModelPromptMessage> a{message(c.a)}, b{message(c.b)};
    // With n = 1 only the first message of each list is compared. With n = 0 none are, so every
    // row must be equal whatever its eq.
    EXPECT_EQ(prompt_messages_eq(a, b, 1), c.eq);
    EXPECT_TRUE(prompt_messages_eq(a, b, 0));
  }
  // Only the first n messages count; a shorter list than n is never equal.
  std::vector<LanguageModelPromptMessage> x{message(R"({"role":"user","content":[]})"),
                                            message(R"({"role":"user","content":[]})")};
  std::vector<LanguageModelPromptMessage> y{message(R"({"role":"user","content":[]})"),
                                            message(R"({"role":"tool","content":[]})")};
  // x and y differ only at index 1, so n = 1 gives equal and n = 2 does not. An empty list
  // compared with n = 1 is shorter than n and so unequal.
  EXPECT_TRUE(prompt_messages_eq(x, y, 1));
  EXPECT_FALSE(prompt_messages_eq(x, y, 2));
  EXPECT_FALSE(prompt_messages_eq(x, {}, 1));
}

}  // namespace
}  // namespace welko::core
