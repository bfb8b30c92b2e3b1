/*
 * Tests the conversion of generic prompt messages into the Anthropic request shape (system blocks,
 * role-merged messages, warnings and the beta names a request needs), plus the media type sniffing
 * and Base64 helpers that conversion relies on. Each table case builds its prompt from JSON
 * through the shared call_options helper and runs convert_anthropic_prompt. It then compares the
 * result as exact JSON text. Parts that fail are matched by error kind name and message. Dropped
 * parts leave no block and usually add a warning instead.
 */
#include "providers/anthropic/prompt_conversion.hpp"

#include <gtest/gtest.h>

#include "anthropic_test_support.hpp"
#include "providers/anthropic/content_parts.hpp"
#include "support/json_text.hpp"

namespace welko::providers::anthropic {
namespace {

using test::warnings_text;

// Goes through the full call-options parse, so messages look exactly as they would in a real call.
// A parse failure is reported as a test failure and yields an empty prompt.
std::vector<core::LanguageModelPromptMessage> prompt(std::string_view json) {
  return test::call_options(json).prompt;
}

// Joins betas with commas in the set's iteration order, which the tables follow; an empty set
// gives "".
std::string joined(const BetaSet& betas) {
  std::string out;
  for (const auto& b : betas) out += (out.empty() ? "" : ",") + b;
  return out;
}

// T and CC build parts by literal concatenation, so their argument must be a string literal with
// any JSON escapes already written; CC adds an ephemeral cacheControl option, one cache breakpoint
// per use.
#define T(s) R"({"type":"text","text":")" s R"("})"
#define CC(n)                    \
  R"({"type":"text","text":")" n \
  R"(","provider_options":{"anthropic":{"cacheControl":{"type":"ephemeral"}}}})"

// The defaults cover the usual outcome (no warnings, no betas, thinking off), so only the cases
// that differ set them.
struct Case {
  const char* name;
  const char* prompt;
  const char* system;  // "" for absent
  const char* messages;
  const char* warnings = "[]";
  const char* betas = "";
  bool thinking = false;
};

// Consecutive system messages become one system array. A tool message between two user messages
// folds into a single user turn. Trailing whitespace of a final assistant text is trimmed, but not
// when a tool call ends the message. In that case a string input that is not valid JSON is wrapped
// as rawInvalidInput. A system message after the start stays a system-role message, drops its
// image part, and adds a beta.
TEST(ConvertAnthropicPrompt, RolesMergingAndTrim) {
  // With thinking off, an assistant holding only reasoning is dropped with a warning, leaving two
  // separate user turns. With thinking on, redacted reasoning becomes redacted_thinking and its
  // cacheControl is refused with a warning, and a fifth breakpoint is beyond the limit of four and
  // ignored with a warning. A message-level cache_control lands on its last part only.
  static const Case kCases[] = {
      {"system only",
       R"([{"role":"system","content":[)" T("a") R"(]},{"role":"system","content":[)" T("b") "]}]",
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "[]"},
      {"user tool user merge",
       R"([{"role":"user","content":[)" T("a") R"(]},{"role":"tool","content":[{"type":"tool_result","tool_call_id":"t1","result":{"type":"text","value":"ok"}}]},{"role":"user","content":[)" T(
           "b") "]}]",
       "",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"b"}]}])"},
      {"assistant assistant merge, trailing trim",
       R"([{"role":"assistant","content":[)" T("a") R"(]},{"role":"assistant","content":[)" T(
           "  b \\n") "]}]",
       "",
       R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
      {"trailing tool call untouched",
       R"([{"role":"assistant","content":[)" T(
           " a ") R"(,{"type":"tool_call","tool_call_id":"c","tool_name":"f","input":"x"}]}])",
       "",
       R"([{"role":"assistant","content":[{"type":"text","text":" a "},{"type":"tool_use","id":"c","name":"f","input":{"rawInvalidInput":"x"}}]}])"},
      {"system mid conversation",
       R"([{"role":"user","content":[]},{"role":"system","content":[{"type":"image","image":[1],"media_type":"image/png"}]},{"role":"user","content":[)" T(
           "b") "]}]",
       "",
       R"([{"role":"system","content":[]},{"role":"user","content":[{"type":"text","text":"b"}]}])",
       "[]", "mid-conversation-system-2026-04-07"},
      {"leading system drops image",
       R"([{"role":"system","content":[{"type":"image","image":[1],"media_type":"image/png"},)" T(
           "s") R"(]},{"role":"user","content":[)" T("u") "]}]",
       R"([{"type":"text","text":"s"}])",
       R"([{"role":"user","content":[{"type":"text","text":"u"}]}])"},
      {"dropped assistant keeps users apart",
       R"([{"role":"user","content":[)" T("a") R"(]},{"role":"assistant","content":[{"type":"reasoning","text":"r","signature":null}]},{"role":"user","content":[)" T(
           "b") "]}]",
       "",
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"text","text":"b"}]}])",
       R"([{"Other":{"message":"sending reasoning content is disabled for this model"}}])"},
      {"five breakpoints",
       R"([{"role":"system","content":[)" CC("1") "," CC("2") R"(]},{"role":"user","content":[)" CC(
           "3") "," CC("4") "]},"
                            R"({"role":"assistant","content":[{"type":"reasoning","text":"r","provider_options":{"anthropic":{"redactedData":"zz","cacheControl":{}}}},)" CC(
                                "5") "]}]",
       R"([{"type":"text","text":"1","cache_control":{"type":"ephemeral"}},{"type":"text","text":"2","cache_control":{"type":"ephemeral"}}])",
       R"([{"role":"user","content":[{"type":"text","text":"3","cache_control":{"type":"ephemeral"}},{"type":"text","text":"4","cache_control":{"type":"ephemeral"}}]},{"role":"assistant","content":[{"type":"redacted_thinking","data":"zz"},{"type":"text","text":"5"}]}])",
       R"([{"Unsupported":{"feature":"cache_control on non-cacheable context","details":"cache_control cannot be set on redacted thinking block. It will be ignored."}},{"Unsupported":{"feature":"cacheControl breakpoint limit","details":"Maximum 4 cache breakpoints exceeded (found 5). This breakpoint will be ignored."}}])",
       "", true},
      {"message-level cache control on the last part only",
       R"([{"role":"user","content":[)" T("a") "," T(
           "b") R"(],"provider_options":{"anthropic":{"cache_control":{"ttl":"1h"}}}}])",
       "",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b","cache_control":{"ttl":"1h"}}]}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The thinking flag comes from the case and the tool mapping is empty, so no tool names are
    // renamed.
    auto r = convert_anthropic_prompt(prompt(c.prompt), c.thinking, ToolNameMapping{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // An absent system compares as "", so cases without one need no separate flag.
    EXPECT_EQ(r->system ? welko::test::text(*r->system) : "", c.system);
    EXPECT_EQ(welko::test::text(r->messages), c.messages);
    EXPECT_EQ(warnings_text(r->warnings), c.warnings);
    EXPECT_EQ(joined(r->betas), c.betas);
  }
}

// One user part or one assistant part, with thinking on; the block or the error text.
struct PartCase {
  const char* name;
  const char* role;
  const char* part;
  const char* result;  // the one block, "" for a dropped part, or "error: {kind name}: {message}"
  const char* warnings = "[]";
  // Only parts that need a feature flag, such as PDFs and file references, set betas.
  const char* betas = "";
};

// A bare application type whose bytes match resolves to application/pdf and needs a beta.
// Plain-text bytes that are not valid UTF-8 keep a UTF-8 replacement character in their place.
// Base64 data under a wildcard or bare image type is sniffed, and Base64 plain text is decoded
// strictly. Video and undetectable image types fail as UnsupportedFunctionality. URL sources pass
// through for images and PDFs, but text/csv fails. A reference without this provider fails,
// listing the others in the order given.
TEST(ConvertAnthropicPrompt, ContentParts) {
  // A containerUpload reference becomes a container_upload block and ignores its cacheControl.
  // Reasoning takes its signature from provider options; with neither signature nor redacted data
  // it is dropped with a warning. Results of json type, plain objects, numbers and booleans become
  // JSON text, and the error type sets is_error. An unrecognised typed result is serialised whole
  // without copying the part's own is_error. A plain list passes through, and an item's
  // cacheControl inside a content value is lifted to the block.
  static const PartCase kCases[] = {
      {"image bytes", "user", R"({"type":"image","image":[1,2,3],"media_type":"image/x-new"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/x-new","data":"AQID"}})"},
      {"pdf with title and cache", "user",
       R"({"type":"file","data":[37,80,68,70],"media_type":"application","filename":"a.pdf","provider_options":{"anthropic":{"cacheControl":{"type":"ephemeral"}}}})",
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERg=="},"title":"a.pdf","cache_control":{"type":"ephemeral"}})",
       "[]", "pdfs-2024-09-25"},
      {"plain text lossy", "user",
       R"({"type":"file","data":[104,255,105],"media_type":"text/plain"})",
       "{\"type\":\"document\",\"source\":{\"type\":\"text\",\"media_type\":\"text/"
       "plain\",\"data\":\"h\xEF\xBF\xBDi\"}}"},
      {"base64 image sniffed", "user",
       R"({"type":"file_base64","data":"iVBORw==","media_type":"image/*"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}})"},
      {"base64 plain text", "user",
       R"({"type":"file_base64","data":"aGk=","media_type":"text/plain","filename":"t"})",
       R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"hi"},"title":"t"})"},
      {"invalid base64 plain text fails", "user",
       R"({"type":"file_base64","data":"aGk","media_type":"text/plain"})",
       "error: InvalidArgument: file data of media type \"text/plain\" is not valid Base64"},
      {"video file fails", "user", R"({"type":"file","data":[0],"media_type":"video/mp4"})",
       "error: UnsupportedFunctionality: media type: video/mp4"},
      {"undetectable image fails", "user", R"({"type":"file","data":[0],"media_type":"image"})",
       "error: UnsupportedFunctionality: file of media type \"image\" must specify subtype since "
       "it could not be auto-detected"},
      {"url image", "user", R"({"type":"file_url","url":"https://x/i","media_type":"image"})",
       R"({"type":"image","source":{"type":"url","url":"https://x/i"}})"},
      {"url pdf", "user", R"({"type":"file_url","url":"u","media_type":"application/pdf"})",
       R"({"type":"document","source":{"type":"url","url":"u"}})", "[]", "pdfs-2024-09-25"},
      {"url text/csv fails", "user", R"({"type":"file_url","url":"u","media_type":"text/csv"})",
       "error: UnsupportedFunctionality: media type: text/csv"},
      {"reference to another provider", "user",
       R"({"type":"file_reference","media_type":"application/pdf","reference":{"openai":"f","google":"g"}})",
       "error: InvalidArgument: No provider reference found for provider 'anthropic'. Available "
       "providers: openai, google"},
      {"reference document", "user",
       R"({"type":"file_reference","media_type":"application/pdf","reference":{"anthropic":"file_1"}})",
       R"({"type":"document","source":{"type":"file","file_id":"file_1"}})", "[]",
       "files-api-2025-04-14"},
      {"container upload ignores cache control", "user",
       R"({"type":"file_reference","media_type":"image/png","reference":{"anthropic":"f"},"provider_options":{"anthropic":{"containerUpload":true,"cacheControl":{}}}})",
       R"({"type":"container_upload","file_id":"f"})", "[]", "files-api-2025-04-14"},
      {"reasoning with signature option", "assistant",
       R"({"type":"reasoning","text":"r","signature":null,"provider_options":{"anthropic":{"signature":"s","redactedData":"d"}}})",
       R"({"type":"thinking","thinking":"r","signature":"s"})"},
      {"reasoning without metadata", "assistant",
       R"({"type":"reasoning","text":"r","signature":null})", "",
       R"([{"Other":{"message":"unsupported reasoning metadata"}}])"},
      {"tool result json", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":{"type":"json","value":{"a":[1]}}})",
       R"({"type":"tool_result","tool_use_id":"t","content":"{\"a\":[1]}"})"},
      {"tool result error", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":{"type":"error","value":"bad"}})",
       R"({"type":"tool_result","tool_use_id":"t","content":"bad","is_error":true})"},
      {"tool result other type and own is_error", "tool",
       R"({"type":"tool_result","tool_call_id":"t","is_error":true,"result":{"type":"error-text","value":"bad"}})",
       R"({"type":"tool_result","tool_use_id":"t","content":"{\"type\":\"error-text\",\"value\":\"bad\"}"})"},
      {"tool result plain object as JSON text", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":{"celsius":3}})",
       R"({"type":"tool_result","tool_use_id":"t","content":"{\"celsius\":3}"})"},
      {"tool result number as JSON text", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":2.5})",
       R"({"type":"tool_result","tool_use_id":"t","content":"2.5"})"},
      {"tool result boolean as JSON text", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":true})",
       R"({"type":"tool_result","tool_use_id":"t","content":"true"})"},
      {"tool result text form holding an object", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":{"type":"text","value":{"a":1}}})",
       R"({"type":"tool_result","tool_use_id":"t","content":"{\"a\":1}"})"},
      {"tool result plain list unchanged", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":[{"type":"text","text":"x"}]})",
       R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x"}]})"},
      {"tool result cache from output", "tool",
       R"({"type":"tool_result","tool_call_id":"t","result":{"type":"content","value":[{"type":"text","text":"x","providerOptions":{"anthropic":{"cacheControl":{"n":1}}}}]}})",
       R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x","providerOptions":{"anthropic":{"cacheControl":{"n":1}}}}],"cache_control":{"n":1}})"},
  };
  for (const PartCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Wraps the single part in one message of the case's role; thinking is on, so reasoning parts
    // are converted rather than dropped.
    std::string json = std::string(R"([{"role":")") + c.role + R"(","content":[)" + c.part + "]}]";
    auto r = convert_anthropic_prompt(prompt(json), true, ToolNameMapping{});
    // Error cases compare the kind name and message as one string and skip the block, warning and
    // beta checks.
    if (std::string_view(c.result).starts_with("error: ")) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ("error: " + std::string(core::error_kind_name(r.error().kind())) + ": " +
                    r.error().message(),
                c.result);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string block;
    // Only the first block of the first message is compared; a "" expectation relies on a message
    // whose only part was dropped being left out entirely.
    if (!r->messages.empty()) block = welko::test::text(r->messages[0].at("content").at(0));
    EXPECT_EQ(block, c.result);
    EXPECT_EQ(warnings_text(r->warnings), c.warnings);
    EXPECT_EQ(joined(r->betas), c.betas);
  }
}

// Each part follows an assistant tool call marked mcp-tool-use with id m1, so the result for m1
// becomes mcp_tool_result whatever its tool_name. Other results are routed by tool name, and the
// mapping turns the call name search into web_search.
TEST(ConvertAnthropicPrompt, ProviderExecutedResults) {
  ToolNameMapping mapping;
  mapping.to_service["search"] = "web_search";
  // Web search lists are rebuilt with a fixed snake_case key set, missing keys becoming null,
  // while an object result becomes the error form with a fixed code. Web fetch errors carry
  // errorCode across as error_code. A non-text code execution error code becomes "unknown". Bash
  // and text editor results get their own block types. Results with no recognised type or tool are
  // dropped with a warning, and an empty tool name leaves a double space in its text.
  static const PartCase kCases[] = {
      {"mcp result by call id", "",
       R"({"type":"tool_result","tool_call_id":"m1","tool_name":"anything","result":{"x":1}})",
       R"({"type":"mcp_tool_result","tool_use_id":"m1","is_error":false,"content":{"x":1}})"},
      {"web search list via mapping", "",
       R"({"type":"tool_result","tool_call_id":"s","tool_name":"search","result":[{"url":"u","pageAge":"1d"},{}]})",
       R"({"type":"web_search_tool_result","tool_use_id":"s","content":[{"url":"u","title":null,"page_age":"1d","encrypted_content":null,"type":null},{"url":null,"title":null,"page_age":null,"encrypted_content":null,"type":null}]})"},
      {"web search object is the error form", "",
       R"({"type":"tool_result","tool_call_id":"s","tool_name":"web_search","result":{"type":"x"}})",
       R"({"type":"web_search_tool_result","tool_use_id":"s","content":{"type":"web_search_tool_result_error","error_code":"unavailable"}})"},
      {"web fetch flagged error", "",
       R"({"type":"tool_result","tool_call_id":"f","tool_name":"web_fetch","is_error":true,"result":{"type":"web_fetch_result","errorCode":"too_long"}})",
       R"({"type":"web_fetch_tool_result","tool_use_id":"f","content":{"type":"web_fetch_tool_result_error","error_code":"too_long"}})"},
      {"web fetch result", "",
       R"({"type":"tool_result","tool_call_id":"f","tool_name":"web_fetch","result":{"type":"web_fetch_result","url":"u","retrievedAt":"t","content":{"title":"T","source":{"mediaType":"text/plain"}}}})",
       R"({"type":"web_fetch_tool_result","tool_use_id":"f","content":{"type":"web_fetch_result","url":"u","retrieved_at":"t","content":{"type":"document","title":"T","citations":null,"source":{"type":null,"media_type":"text/plain","data":null}}}})"},
      {"code execution error code not text", "",
       R"({"type":"tool_result","tool_call_id":"c","tool_name":"code_execution","result":{"type":"code_execution_tool_result_error","errorCode":5,"error_code":"x"}})",
       R"({"type":"code_execution_tool_result","tool_use_id":"c","content":{"type":"code_execution_tool_result_error","error_code":"unknown"}})"},
      {"code execution result", "",
       R"({"type":"tool_result","tool_call_id":"c","tool_name":"code_execution","result":{"type":"bash_code_execution_result","stdout":"o","return_code":0}})",
       R"({"type":"bash_code_execution_tool_result","tool_use_id":"c","content":{"type":"bash_code_execution_result","stdout":"o","stderr":null,"return_code":0,"content":[]}})"},
      {"text editor passthrough", "",
       R"({"type":"tool_result","tool_call_id":"c","tool_name":"code_execution","result":{"type":"text_editor_code_execution_view_result","x":1}})",
       R"({"type":"text_editor_code_execution_tool_result","tool_use_id":"c","content":{"type":"text_editor_code_execution_view_result","x":1}})"},
      {"code execution unknown type dropped", "",
       R"({"type":"tool_result","tool_call_id":"c","tool_name":"code_execution","result":{}})", "",
       R"([{"Other":{"message":"provider executed tool result output value is not a valid code execution result for tool code_execution"}}])"},
      {"tool search list", "",
       R"({"type":"tool_result","tool_call_id":"q","tool_name":"tool_search_tool_regex","result":[{"toolName":"a"},{}]})",
       R"({"type":"tool_search_tool_result","tool_use_id":"q","content":{"type":"tool_search_tool_search_result","tool_references":[{"type":"tool_reference","tool_name":"a"},{"type":"tool_reference","tool_name":null}]}})"},
      {"advisor with stop reason", "",
       R"({"type":"tool_result","tool_call_id":"a","tool_name":"advisor","result":{"type":"advisor_result","text":"t","stopReason":"end_turn"}})",
       R"({"type":"advisor_tool_result","tool_use_id":"a","content":{"type":"advisor_result","text":"t","stop_reason":"end_turn"}})"},
      {"unknown tool dropped", "", R"({"type":"tool_result","tool_call_id":"z","result":1})", "",
       R"([{"Other":{"message":"provider executed tool result for tool  is not supported"}}])"},
  };
  for (const PartCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The leading tool call is content[0], so the result under test is content[1], or "" when the
    // part was dropped.
    std::string json =
        std::string(
            R"([{"role":"assistant","content":[{"type":"tool_call","tool_call_id":"m1","tool_name":"q","input":{},"provider_options":{"anthropic":{"type":"mcp-tool-use"}}},)") +
        c.part + "]}]";
    auto r = convert_anthropic_prompt(prompt(json), true, mapping);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& content = r->messages[0].at("content").as_array();
    std::string block = content.size() > 1 ? welko::test::text(content[1]) : "";
    EXPECT_EQ(block, c.result);
    EXPECT_EQ(warnings_text(r->warnings), c.warnings);
  }
}

// Each case pairs a declared media type with leading bytes. A bare or wildcard image type takes
// the type its bytes match, while a full subtype such as image/png is kept even when the bytes
// differ. A bare application type resolves only from a complete signature. Truncated signatures
// and other families give an error, compared as "".
TEST(ResolveMediaType, Signatures) {
  static const std::tuple<const char*, std::string_view, const char*> kCases[] = {
      {"image", std::string_view("\x89PNG", 4), "image/png"},
      {"image/png", "\xFF\xD8", "image/png"},
      {"image/*", "GIF89a", "image/gif"},
      {"image", "\xFF\xD8", "image/jpeg"},
      {"image", "BM", "image/bmp"},
      {"image", std::string_view("II*\0", 4), "image/tiff"},
      {"image", std::string_view("MM\0*", 4), "image/tiff"},
      {"image", "RIFF1234WEBP", "image/webp"},
      {"image", "RIFF1234WEB", ""},
      {"application", "%PDF-1", "application/pdf"},
      {"application", "%PD", ""},
      {"video", "%PDF", ""},
  };
  // Errors map to "" so success and failure share one expectation column.
  for (const auto& [declared, bytes, expected] : kCases) {
    SCOPED_TRACE(declared);
    auto r = resolve_media_type(declared, bytes);
    EXPECT_EQ(r.ok() ? *r : std::string(), expected);
  }
}

// Encoding pads output to a multiple of four characters. Decoding is strict: missing padding,
// excess padding, data after padding, a character outside the alphabet, and padding followed by
// more data all fail.
TEST(Base64, RoundTripAndStrictDecode) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_decode("Zm8=").value(), "fo");
  EXPECT_EQ(base64_decode("Zg==").value(), "f");
  for (const char* bad : {"Zg", "Z===", "Zg=a", "Zm9v!mFy", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).ok());
  }
}

}  // namespace
}  // namespace welko::providers::anthropic
