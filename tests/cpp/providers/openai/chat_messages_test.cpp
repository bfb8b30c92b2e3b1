/*
 * Table-driven tests for turning a core prompt into OpenAI chat-completions messages JSON, plus
 * two helpers it relies on. Small builders make content parts, optionally attaching provider
 * options parsed from JSON text. Each Case carries a prompt, the expected messages JSON or error
 * message, a system message mode and a provider name. The main loop runs
 * convert_openai_chat_messages and checks either the serialized output or an InvalidArgument error
 * with its exact text. Separate tests cover image media-type resolution from base64 data and
 * pulling text out of one JSON content item.
 */
#include "providers/openai/chat_messages.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::openai {
namespace {

using core::ContentPart;
using core::Role;

// opts is JSON text for the part's provider options; a null pointer leaves them unset, and the
// table shows an unset user text part can collapse into a plain string while any options at all
// force the array form.
ContentPart text(std::string t, const char* opts = nullptr) {
  return ContentPart::Text{std::move(t), opts ? std::optional(test::json(opts)) : std::nullopt};
}
ContentPart reasoning(std::string t) {
  return ContentPart::Reasoning{std::move(t), std::nullopt, std::nullopt};
}
// Every tool call built here names the tool "f"; the input is parsed from JSON text, so "null" and
// "\"s\"" are real JSON values, not strings.
ContentPart call(std::string id, const char* input) {
  return ContentPart::ToolCall{std::move(id), "f", test::json(input), std::nullopt, std::nullopt};
}
// Only the call id and the output value are filled; the five remaining optional fields stay empty.
ContentPart result(std::string id, const char* value) {
  return ContentPart::ToolResult{std::move(id), test::json(value), std::nullopt, std::nullopt,
                                 std::nullopt,  std::nullopt,      std::nullopt};
}
// Media comes first in this helper's parameters, while FileBase64 takes the data first, so the two
// are swapped when building the part.
ContentPart b64(std::string media, std::string data,
                std::optional<std::string> filename = std::nullopt, const char* opts = nullptr) {
  return ContentPart::FileBase64{std::move(data), std::move(media), std::move(filename),
                                 opts ? std::optional(test::json(opts)) : std::nullopt};
}
ContentPart url(std::string media, std::string u) {
  return ContentPart::FileUrl{std::move(u), std::move(media), std::nullopt};
}

// mode defaults to System and provider to "openai", so most rows only spell out name, prompt and
// expected text.
struct Case {
  const char* name;
  std::vector<core::LanguageModelPromptMessage> prompt;
  const char* expected;  // messages JSON, or the InvalidArgument text
  SystemMessageMode mode = SystemMessageMode::System;
  const char* provider = "openai";
};

// Builds a message with no message-level provider options.
core::LanguageModelPromptMessage m(Role r, std::vector<ContentPart> parts) {
  return {r, std::move(parts), std::nullopt};
}

TEST(ConvertOpenAIChatMessages, Table) {
  // In "pdf named by position", the expected name part-2.pdf matches the file's index among the
  // three items kept once the reasoning part is dropped (a=0, b=1, file=2), not its index 3 in the
  // prompt. The "tool results" row shows an empty tool message adding nothing and a text part
  // inside a tool message being skipped.
  const Case kCases[] = {
      {"system removed",
       {m(Role::System, {text("s")}), m(Role::User, {text("u")})},
       R"([{"role":"user","content":"u"}])",
       SystemMessageMode::Remove},
      {"developer takes only the first text",
       {m(Role::System, {reasoning("r"), text("a"), text("b")})},
       R"([{"role":"developer","content":"a"}])",
       SystemMessageMode::Developer},
      {"system without text", {m(Role::System, {})}, R"([{"role":"system","content":""}])"},
      {"system with breakpoint",
       {m(Role::System, {text("a", R"({"openai":{"promptCacheBreakpoint":{"ttl":1}}})")})},
       R"([{"role":"system","content":[{"type":"text","text":"a","prompt_cache_breakpoint":{"ttl":1}}]}])"},
      {"user texts joined",
       {m(Role::User, {text("a"), reasoning("x"), text("b")})},
       R"([{"role":"user","content":"ab"}])"},
      {"any part options choose the array",
       {m(Role::User, {text("a", R"({"other":{}})")})},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]}])"},
      {"groq section is not a breakpoint",
       {m(Role::User, {text("a", R"({"groq":{"promptCacheBreakpoint":1}})")})},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]}])"},
      {"image wildcard sniffed as jpeg",
       {m(Role::User,
          {b64("image/*", "/9j/abc", std::nullopt, R"({"openai":{"imageDetail":"low"}})")})},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/abc","detail":"low"}}]}])"},
      {"image bytes",
       {m(Role::User, {ContentPart::Image{{0x89, 'P', 'N', 'G'}, "image/png", std::nullopt}})},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw=="}}]}])"},
      {"image url",
       {m(Role::User, {url("image/png", "https://x/i.png")})},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/i.png"}}]}])"},
      {"audio",
       {m(Role::User, {b64("audio/mpeg", "AAA"), b64("audio/wav", "BBB")})},
       R"([{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAA","format":"mp3"}},{"type":"input_audio","input_audio":{"data":"BBB","format":"wav"}}]}])"},
      {"pdf named by position",
       {m(Role::User, {text("a"), reasoning("r"), text("b"),
                       ContentPart::File{{'%'}, "application/pdf", std::nullopt, std::nullopt}})},
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"file","file":{"filename":"part-2.pdf","file_data":"data:application/pdf;base64,JQ=="}}]}])"},
      {"file reference",
       {m(Role::User,
          {ContentPart::FileReference{"application/pdf", test::json(R"({"openai":"file-1"})"),
                                      std::nullopt, std::nullopt}})},
       R"([{"role":"user","content":[{"type":"file","file":{"file_id":"file-1"}}]}])"},
      {"user tool call and result",
       {m(Role::User, {call("c1", "null"), result("c1", "1")})},
       R"([{"role":"user","content":[{"type":"tool_call","id":"c1","function":{"name":"f","arguments":"null"}},null]}])"},
      {"assistant tool call only",
       {m(Role::Assistant, {call("c1", "null"), reasoning("why")})},
       R"([{"role":"assistant","content":null,"tool_calls":[{"type":"function","id":"c1","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"why"}])"},
      {"assistant tool call groq",
       {m(Role::Assistant, {reasoning("why"), call("c1", R"("s")")})},
       R"([{"role":"assistant","content":"","reasoning":"why","tool_calls":[{"type":"function","id":"c1","function":{"name":"f","arguments":"\"s\""}}]}])",
       SystemMessageMode::System,
       "groq"},
      {"assistant text and reasoning",
       {m(Role::Assistant, {text("a"), reasoning("r"), result("x", "1"), text("b")})},
       R"([{"role":"assistant","content":"ab","reasoning_content":"r"}])"},
      {"tool results",
       {m(Role::Tool, {result("a", R"("done")"), text("ignored"), result("b", R"({"k":1})")}),
        m(Role::Tool, {})},
       R"([{"role":"tool","content":"done","tool_call_id":"a"},{"role":"tool","content":"{\"k\":1}","tool_call_id":"b"}])"},
      // Errors.
      {"missing reference",
       {m(Role::User,
          {ContentPart::FileReference{"image/png", test::json(R"({"anthropic":"a","google":"g"})"),
                                      std::nullopt, std::nullopt}})},
       "No provider reference found for provider 'openai'. Available providers: anthropic, google"},
      {"audio url", {m(Role::User, {url("audio/wav", "https://x")})}, "audio file parts with URLs"},
      {"audio type",
       {m(Role::User, {b64("audio/ogg", "A")})},
       "audio content parts with media type audio/ogg"},
      {"bare application",
       {m(Role::User, {b64("application", "A")})},
       "media type \"application\".*is not passed as inline bytes.*"},
      {"pdf url",
       {m(Role::User, {url("application/pdf", "https://x")})},
       "PDF file parts with URLs"},
      {"other type", {m(Role::User, {b64("text/csv", "A")})}, "file part media type text/csv"},
      {"empty type", {m(Role::User, {b64("", "A")})}, "file part media type "},
  };
  // Each row runs on its own; SCOPED_TRACE tags any failure with the row name.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = convert_openai_chat_messages(c.prompt, c.mode, c.provider);
    if (r.ok()) {
      // The output is compared as serialized text, so key order and spacing in expected must match
      // the writer exactly.
      EXPECT_EQ(test::text(core::JsonValue(*r)), c.expected);
    } else {
      // Every failing row must fail with InvalidArgument, and the message is compared verbatim,
      // not as a pattern.
      EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
}

TEST(ResolveImageMediaType, Sniffing) {
  struct Case {
    const char* media;
    const char* data;
    const char* expected;
  };
  static const Case kCases[] = {
      {"image/*", "iVBORw0KGgoAA", "image/png"}, {"image", "/9j/", "image/jpeg"},
      {"image/*", "R0lGODlh", "image/gif"},      {"image/*", "UklGR", "image/webp"},
      {"image/*", "abc", "image/png"},           {"image/jpeg", "iVBORw0KGgoAA", "image/jpeg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(resolve_image_media_type(c.media, c.data), c.expected);
  }
}

// Only an object whose type is "text" yields its text; another type or a non-object such as the
// number 3 gives an empty optional.
TEST(JsonTextPart, OnlyTextItems) {
  EXPECT_EQ(json_text_part(test::json(R"({"type":"text","text":"x"})")), "x");
  EXPECT_FALSE(json_text_part(test::json(R"({"type":"image_url"})")));
  EXPECT_FALSE(json_text_part(test::json("3")));
}

}  // namespace
}  // namespace welko::providers::openai
