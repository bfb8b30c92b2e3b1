#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "providers/openai/chat_wire.hpp"

namespace welko::providers::openai {
namespace {

std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }
std::string opt(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : "-"; }

// Every field of the records, written out for comparison.
std::string describe(const ChatCompletionResponse& r, const core::JsonValue& raw_usage) {
  std::string s = "id=" + r.id + " model=" + r.model +
                  " created=" + (r.created ? std::to_string(*r.created) : "-");
  for (const Choice& c : r.choices) {
    const MessageResponse& m = c.message;
    s += " | role=" + m.role + " content=" + opt(m.content) + " reasoning=" + opt(m.reasoning) +
         " reasoning_content=" + opt(m.reasoning_content) + " refusal=" + opt(m.refusal) +
         " finish=" + opt(c.finish_reason) +
         " logprobs=" + (c.logprobs ? core::json::value_to_string(*c.logprobs) : "-");
    if (m.tool_calls) {
      s += " calls=";
      for (const auto& t : *m.tool_calls)
        s += "[" + t.id + "," + t.function.name + "," + t.function.arguments + "]";
    }
    if (m.annotations) {
      s += " annotations=";
      for (const auto& a : *m.annotations) s += core::json::value_to_string(a) + ";";
    }
  }
  const UsageResponse& u = r.usage;
  s += " | usage " + opt(u.prompt_tokens) + " " + opt(u.completion_tokens) + " " +
       opt(u.total_tokens) + " " + opt(u.cached_tokens);
  if (u.prompt_tokens_details) {
    s += " pd " + opt(u.prompt_tokens_details->cached_tokens) + " " +
         opt(u.prompt_tokens_details->cache_write_tokens);
  }
  if (u.completion_tokens_details) {
    s += " cd " + opt(u.completion_tokens_details->reasoning_tokens) + " " +
         opt(u.completion_tokens_details->accepted_prediction_tokens) + " " +
         opt(u.completion_tokens_details->rejected_prediction_tokens);
  }
  return s + " raw=" + core::json::value_to_string(raw_usage);
}

std::string nested_array(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

#define USAGE R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"
#define PLAIN_CHOICE \
  R"({"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"})"

// The direct route takes only texts that the tree route reads, and reads them to the same records;
// every other text (repeated members, array forms, anything the tree route refuses) it declines.
TEST(ReadChatCompletionText, TakesOnlyWhatTheTreeReadsTheSame) {
  struct Case {
    std::string text;
    bool taken;
  };
  const std::string plain =
      R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"m","choices":[)" PLAIN_CHOICE
      R"(],)" USAGE "}";
  const Case kCases[] = {
      {plain, true},
      {" \n" + plain + "\t ", true},
      // Every member it names, nulls, escapes (in keys too) and unknown members of every kind.
      {R"({"\u0069d":"c\"2","model":"m\u00e9","created":null,"choices":[{"message":{"role":"assistant",)"
       R"("content":null,"reasoning":"r","reasoning_content":"rc","tool_calls":[{"id":"t1","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"t2","function":{"name":"g"}}],)"
       R"("annotations":[{"type":"url_citation","url_citation":{"url":"u"}},5,null]},"finish_reason":null,)"
       R"("logprobs":{"content":[{"token":"x","logprob":-1.5e-3,"bytes":[104]}]},"extra":[{},[],true]}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"cached_tokens":2,)"
       R"("prompt_tokens_details":{"cache_creation_input_tokens":3},)"
       R"("completion_tokens_details":{"reasoning_tokens":1,"accepted_prediction_tokens":0}},)"
       R"("system_fingerprint":"fp","object":"a","object":"b","x":18446744073709551615})",
       true},
      {R"({"id":"c","model":"m","choices":[],"usage":{},"tool_calls":null})", true},
      // A refusal in place of the answer, and the null of the usual answer.
      {R"({"id":"c","model":"m","choices":[{"message":{"role":"assistant","content":null,"refusal":"I can't."}}],"usage":{}})",
       true},
      {R"({"id":"c","model":"m","choices":[{"message":{"role":"a","content":"x","refusal":null}}],"usage":{}})",
       true},
      {R"({"id":"c","model":"m","choices":[{"message":{"role":"a","refusal":"a","refusal":"b"}}],"usage":{}})",
       false},
      {R"({"id":"c","model":"m","choices":[{"message":{"role":"a","refusal":5}}],"usage":{}})",
       false},
      {R"({"id":"c","model":"m","choices":[{"message":{"role":"a","tool_calls":null,"annotations":null},"logprobs":null}],"usage":{}})",
       true},
      // Declined: repeated named members (the tree keeps the last in the first one's place).
      {R"({"id":"a","model":"m","id":"b","choices":[],"usage":{}})", false},
      {R"({"id":"a","model":"m","choices":[{"message":{"role":"a","role":"b"}}],"usage":{}})",
       false},
      // Declined: a record in array form.
      {R"({"id":"a","model":"m","choices":[[{"role":"a"}]],"usage":{}})", false},
      {R"(["a","m",null,[],{}])", false},
      // Declined: what the tree route refuses, in named and unknown members alike.
      {R"({"id":"a","model":"m","choices":[],"usage":{},"x":"\xff"})", false},
      {R"({"id":"a","model":"m","choices":[],"usage":{},"x":"\ud800"})", false},
      {R"({"id":"a","model":"m","choices":[],"usage":{},"x":"\q"})", false},
      {R"({"id":"a","model":"m","choices":[],"usage":{},"x":"open})", false},
      {R"({"id":"a","model":"m","choices":[],"usage":{},"x":1e999})", false},
      {R"({"id":"a","model":"m","choices":[],"usage":{}} x)", false},
      {R"({"id":"a","model":"m","choices":[]})", false},
      {R"({"id":"a","model":"m","created":-1,"choices":[],"usage":{}})", false},
      {R"({"id":"a","model":"m","created":1.0,"choices":[],"usage":{}})", false},
      {R"({"id":"a","model":"m","choices":[],"usage":{"prompt_tokens":-1}})", false},
      {R"({"id":"a","model":"m","choices":[],"usage":{"prompt_tokens_details":{"cache_write_tokens":1,"cache_creation_input_tokens":2}}})",
       false},
      {R"({"id":"a","model":"m","choices":[{"message":{"role":"a","tool_calls":[{"id":"t","function":{"name":"f","arguments":null}}]}}],"usage":{}})",
       false},
      // The nesting budget is the tree's: 127 levels in all pass, 128 fail.
      {R"({"id":"a","model":"m","choices":[],"usage":{},"x":)" + nested_array(126) + "}", true},
      {R"({"id":"a","model":"m","choices":[],"usage":{},"x":)" + nested_array(127) + "}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto direct = read_chat_completion_text(c.text);
    EXPECT_EQ(direct.has_value(), c.taken);
    if (!direct) continue;
    auto parsed = core::json::parse_value(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const core::JsonValue raw = parsed->get_object().at("usage");
    auto tree = read_chat_completion_response(*parsed);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    EXPECT_EQ(describe(direct->response, direct->raw_usage), describe(*tree, raw));
    EXPECT_EQ(direct->raw_usage.storage().get(), boost::json::storage_ptr().get());
  }
}

std::string describe(const StreamChunk& c) {
  std::string s = "id=" + opt(c.id) + " model=" + opt(c.model) +
                  " created=" + (c.created ? std::to_string(*c.created) : "-") +
                  " usage=" + (c.usage ? "yes" : "-") + " x_groq=" + (c.x_groq ? "yes" : "-");
  for (const StreamChoice& ch : c.choices) {
    const Delta& d = ch.delta;
    s += " | index=" + (ch.index ? core::json::value_to_string(*ch.index) : "-") +
         " content=" + opt(d.content) + " reasoning=" + opt(d.reasoning) +
         " reasoning_content=" + opt(d.reasoning_content) + " refusal=" + opt(d.refusal) +
         " finish=" + opt(ch.finish_reason) +
         " logprobs=" + (ch.logprobs ? core::json::value_to_string(*ch.logprobs) : "-");
    if (d.tool_calls) {
      s += " calls=";
      for (const DeltaToolCall& t : *d.tool_calls) {
        s += "[" + std::to_string(t.index) + "," + opt(t.id) + ",";
        s += t.function ? opt(t.function->name) + "," + opt(t.function->arguments) : "-";
        s += "]";
      }
    }
    if (d.annotations) {
      s += " annotations=";
      for (const auto& a : *d.annotations) s += core::json::value_to_string(a) + ";";
    }
  }
  return s;
}

// The taking form reads every text to the records the viewing form gives; a long first-choice
// content without escapes becomes the body's own buffer (the body left empty), any other stays a
// copy and leaves the body as it was.
TEST(TakeChatCompletionText, TakesALongPlainContentInPlace) {
  const std::string long_text(100'000, 'a');
  const auto reply = [](const std::string& content_json, const std::string& second = "") {
    return R"({"id":"c","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           content_json + R"(},"finish_reason":"stop"})" + second + "]," USAGE "}";
  };
  const std::string second_choice =
      R"(,{"index":1,"message":{"role":"assistant","content":")" + long_text + "\"}}";
  struct Case {
    const char* name;
    std::string body;
    bool taken;
  };
  const Case kCases[] = {
      {"long and plain", reply("\"" + long_text + "\""), true},
      {"long with an escape", reply("\"" + long_text + "\\n\""), false},
      {"long, non-ASCII", reply("\"" + long_text + "\xc3\xa9\""), true},
      {"short", reply("\"hi\""), false},
      {"null", reply("null"), false},
      // Less than half the reply: the buffer would outweigh the text it holds.
      {"long but beside a longer second choice",
       reply("\"" + long_text.substr(0, 70'000) + "\"", second_choice), false},
      {"not the plain shape", "[" + reply("\"" + long_text + "\"") + "]", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto viewed = read_chat_completion_text(c.body);
    std::string body = c.body;
    const auto taken = take_chat_completion_text(body);
    ASSERT_EQ(viewed.has_value(), taken.has_value());
    if (viewed) {
      EXPECT_EQ(describe(taken->response, taken->raw_usage),
                describe(viewed->response, viewed->raw_usage));
    }
    EXPECT_EQ(body.empty(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(body, c.body);
    }
  }
}

// The same contract for stream chunks; a chunk that carries an error, a usage or Groq's member is
// left to the tree route too, which keeps those as received.
TEST(ReadStreamChunkText, TakesOnlyWhatTheTreeReadsTheSame) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case kCases[] = {
      {R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","system_fingerprint":"fp",)"
       R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"logprobs":null,"finish_reason":null}]})",
       true},
      {R"( {"id":"c1","choices":[{"delta":{"content":"lo"}}],"usage":null} )", true},
      // Every member it names, nulls, escapes (in keys too) and unknown members of every kind.
      {R"({"\u0069d":"c\"2","model":null,"created":null,"choices":[{"delta":{"content":null,"reasoning":"r",)"
       R"("reasoning_content":"rc","tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"f",)"
       R"("arguments":""}},{"index":1,"function":{"arguments":"{\"a\""}},{"id":null,"function":null},)"
       R"({"index":2,"function":{"name":null,"arguments":null}}],"annotations":[{"type":"url_citation"},5,null]},)"
       R"("finish_reason":"tool_calls","logprobs":{"content":[{"token":"x","logprob":-1.5e-3}]},"extra":[{},[],true]}],)"
       R"("obfuscation":"q","x":18446744073709551615})",
       true},
      {R"({})", true},
      {R"({"choices":[{},{"delta":{"tool_calls":null,"annotations":null}}]})", true},
      {R"({"choices":[{"delta":{"content":null,"refusal":""}},{"delta":{"refusal":" sorry"}},{"delta":{"refusal":null}}]})",
       true},
      {R"({"choices":[{"delta":{"refusal":5}}]})", false},
      // The answer a piece belongs to (n > 1), as written: any value reads.
      {R"({"choices":[{"index":2,"delta":{"content":"b"}},{"index":null,"delta":{}}]})", true},
      {R"({"choices":[{"index":"1","delta":{}},{"index":-1},{"index":-0.0},{"index":{"a":[1]}}]})",
       true},
      // Declined: repeated named members.
      {R"({"id":"a","id":"b"})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      // Declined: a record in array form.
      {R"({"choices":[[{"content":"a"}]]})", false},
      {R"(["a","m"])", false},
      // Declined: members the tree route keeps.
      {R"({"error":{"message":"overloaded"}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", false},
      {R"({"choices":[],"x_groq":{"id":"req"}})", false},
      // Declined: what the tree route refuses.
      {R"({"choices":[],"x":"\xff"})", false},
      {R"({"choices":[],"x":"\ud800"})", false},
      // Bytes that are no UTF-8, in a named member and an unknown one.
      {"{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}", false},
      {"{\"choices\":[],\"x\":\"\xed\xa0\x80\"}", false},
      {R"({"choices":[],"x":1e999})", false},
      {R"({"choices":[]} x)", false},
      {R"({"choices":null})", false},
      {R"({"choices":[{"delta":null}]})", false},
      {R"({"created":1.0})", false},
      {R"({"choices":[{"delta":{"content":5}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", false},
      {R"({"choices":[{"delta":{"annotations":5}}]})", false},
      {R"({"choices":[],"x":)" + nested_array(126) + "}", true},
      {R"({"choices":[],"x":)" + nested_array(127) + "}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto direct = read_stream_chunk_text(c.text);
    EXPECT_EQ(direct.has_value(), c.taken);
    if (!direct) continue;
    auto parsed = core::json::parse_value(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    auto tree = read_stream_chunk(*parsed);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    EXPECT_EQ(describe(*direct), describe(*tree));
  }
}

}  // namespace
}  // namespace welko::providers::openai
