/*
 * Checks the response side: raw response JSON is parsed into content blocks, and those blocks
 * become unified content or stream parts. Further tables cover server tool payload rewrites, token
 * usage mapping and stop reason mapping. Results are written with the library's JSON writer and
 * compared as text, so field names, nulls and key order are all part of each expectation. Tool
 * name mappings are passed in to show which result names are translated back to the caller's
 * names.
 */
#include "providers/anthropic/response_content.hpp"

#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "providers/anthropic/usage_mapping.hpp"
#include "support/json_text.hpp"

namespace welko::providers::anthropic {
namespace {

// Wraps a content array in a minimal response with an id and empty usage. A parse failure is
// recorded without stopping the test and yields no blocks, so the row still runs and fails at its
// comparison.
std::vector<ContentBlock> blocks(std::string_view content) {
  auto r =
      read_anthropic_response(R"({"id":"m","content":)" + std::string(content) + R"(,"usage":{}})");
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r->content) : std::vector<ContentBlock>{};
}

// Writes each converted item with write_language_model_content inside one JSON array, giving a
// single string to compare.
std::string text_of(const std::vector<core::LanguageModelContent>& content) {
  std::string out;
  core::json::JsonWriter w(out);
  w.begin_array();
  for (const auto& c : content) core::write_language_model_content(w, c);
  w.end_array();
  return out;
}

TEST(ConvertAnthropicContent, NamesMetadataAndMcp) {
  // Maps the provider's bm25 tool search name to the caller name "finder".
  ToolNameMapping bm25;
  bm25.to_caller["tool_search_tool_bm25"] = "finder";
  // Maps the bm25 name to itself and the regex name to "rx". The matching row shows that an
  // identity bm25 entry is passed over and the result is named through the regex mapping.
  ToolNameMapping bm25_self;
  bm25_self.to_caller["tool_search_tool_bm25"] = "tool_search_tool_bm25";
  bm25_self.to_caller["tool_search_tool_regex"] = "rx";
  struct Case {
    const char* name;
    const char* content;
    ToolNameMapping mapping;
    const char* expected;
  };
  // A missing thinking signature is written as null. Tool_use names are never mapped, and
  // container_upload blocks produce nothing. An MCP result with no earlier use gets an empty tool
  // name, and when two uses share an id, the later use's name and server label the result. Bash
  // execution results are named code_execution.
  const Case kCases[] = {
      {"thinking without signature",
       R"([{"type":"thinking","thinking":"r"}])",
       {},
       R"([{"Reasoning":{"text":"r","provider_metadata":{"anthropic":{"signature":null}}}}])"},
      {"tool use name is never mapped, other blocks dropped",
       R"([{"type":"tool_use","id":"t","name":"web_search","input":1},{"type":"container_upload"}])",
       bm25, R"([{"ToolCall":{"tool_call_id":"t","tool_name":"web_search","input":1}}])"},
      {"tool search names",
       R"([{"type":"tool_search_tool_result","tool_use_id":"q","content":{"type":"x","tool_references":[{"type":"tool_reference","tool_name":"a"}]}}])",
       bm25,
       R"([{"ToolResult":{"tool_call_id":"q","tool_name":"finder","result":[{"type":"tool_reference","toolName":"a"}]}}])"},
      {"bm25 mapped to itself falls back to regex",
       R"([{"type":"tool_search_tool_result","tool_use_id":"q","content":[]}])", bm25_self,
       R"([{"ToolResult":{"tool_call_id":"q","tool_name":"rx","result":{"type":"tool_search_tool_result_error","errorCode":null},"is_error":true}}])"},
      {"mcp result without a use, and two uses of one id",
       R"([{"type":"mcp_tool_result","tool_use_id":"x","content":1},{"type":"mcp_tool_use","id":"u","name":"a","server_name":"s1"},{"type":"mcp_tool_use","id":"u","name":"b","server_name":"s2"},{"type":"mcp_tool_result","tool_use_id":"u","content":2,"is_error":false}])",
       {},
       R"([{"ToolResult":{"tool_call_id":"x","tool_name":"","result":1,"dynamic":true}},{"ToolCall":{"tool_call_id":"u","tool_name":"a","input":null,"provider_executed":true,"dynamic":true,"provider_metadata":{"anthropic":{"type":"mcp-tool-use","serverName":"s1"}}}},{"ToolCall":{"tool_call_id":"u","tool_name":"b","input":null,"provider_executed":true,"dynamic":true,"provider_metadata":{"anthropic":{"type":"mcp-tool-use","serverName":"s2"}}}},{"ToolResult":{"tool_call_id":"u","tool_name":"b","result":2,"is_error":false,"dynamic":true,"provider_metadata":{"anthropic":{"type":"mcp-tool-use","serverName":"s2"}}}}])"},
      {"bash and text editor results pass through",
       R"([{"type":"bash_code_execution_tool_result","tool_use_id":"b","content":{"k":1}}])",
       {},
       R"([{"ToolResult":{"tool_call_id":"b","tool_name":"code_execution","result":{"k":1}}}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(convert_anthropic_content(blocks(c.content), c.mapping)), c.expected);
  }
}

// A web search result with two entries gives three items: the result and one Source per entry.
// Fields of the wrong type, such as title 5 and url 7, are left unset, and page_age moves into
// provider metadata as pageAge.
TEST(ConvertAnthropicContent, WebSearchSourcesNumberOn) {
  auto first = convert_anthropic_content(
      blocks(
          R"([{"type":"web_search_tool_result","tool_use_id":"s","content":[{"url":"u","title":5},{"page_age":"1d","url":7}]}])"),
      {});
  ASSERT_EQ(first.size(), 3u);
  const auto& a = std::get<core::LanguageModelContent::Source>(first[1].value);
  const auto& b = std::get<core::LanguageModelContent::Source>(first[2].value);
  EXPECT_EQ(a.url, "u");
  EXPECT_FALSE(a.title.has_value());
  EXPECT_FALSE(b.url.has_value());
  EXPECT_EQ(welko::test::text(*b.provider_metadata), R"({"anthropic":{"pageAge":"1d"}})");
  // Reads the number after the last '-' in a source id; stoull throws if no digits follow.
  auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  // Source ids count up, so the second entry gets the first entry's number plus one.
  EXPECT_EQ(number(b.id), number(a.id) + 1);
  std::vector<core::StreamPart> parts = convert_anthropic_block_start(
      blocks(R"([{"type":"web_search_tool_result","tool_use_id":"s","content":[{}]}])")[0], {}, {});
  ASSERT_EQ(parts.size(), 2u);
  const auto& c = std::get<core::StreamPart::Source>(parts[1].value);
  // The count carries over into convert_anthropic_block_start, so a later stream source gets a
  // larger number than any earlier one.
  EXPECT_GT(number(c.id), number(b.id));
}

TEST(ServerToolPayloads, Rewrites) {
  struct Case {
    const char* name;
    Payload (*convert)(const core::JsonValue&);
    const char* content;
    const char* result;
    bool is_error;
  };
  // Missing keys are written as null and unknown keys are dropped. A null search result, and a
  // tool search result that is an object without references or a bare list, give error payloads
  // with a null errorCode. The fetch type must match exactly, so a trailing blank makes it an
  // error. A null advisor stop_reason is omitted.
  static const Case kCases[] = {
      {"search list", convert_web_search_result, R"([{"url":"u","page_age":"p","x":1},{}])",
       R"([{"url":"u","title":null,"pageAge":"p","encryptedContent":null,"type":null},{"url":null,"title":null,"pageAge":null,"encryptedContent":null,"type":null}])",
       false},
      {"search error", convert_web_search_result,
       R"({"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"})",
       R"({"type":"web_search_tool_result_error","errorCode":"max_uses_exceeded"})", true},
      {"search null", convert_web_search_result, "null",
       R"({"type":"web_search_tool_result_error","errorCode":null})", true},
      {"fetch without content", convert_web_fetch_result,
       R"({"type":"web_fetch_result","url":"u"})",
       R"({"type":"web_fetch_result","url":"u","retrievedAt":null,"content":{"type":"document","title":null,"citations":null,"source":{"type":null,"mediaType":null,"data":null}}})",
       false},
      {"fetch type with a blank", convert_web_fetch_result, R"({"type":"web_fetch_result "})",
       R"({"type":"web_fetch_tool_result_error","errorCode":null})", true},
      {"code execution without content", convert_code_execution_result,
       R"({"type":"code_execution_result","stdout":"o","return_code":0})",
       R"({"type":"code_execution_result","stdout":"o","stderr":null,"return_code":0,"content":[]})",
       false},
      {"encrypted code execution, content string", convert_code_execution_result,
       R"({"type":"encrypted_code_execution_result","encrypted_stdout":"e","content":"s"})",
       R"({"type":"encrypted_code_execution_result","encrypted_stdout":"e","stderr":null,"return_code":null,"content":"s"})",
       false},
      {"tool search references", convert_tool_search_result,
       R"({"tool_references":[{"type":"tool_reference","tool_name":"a"}]})",
       R"([{"type":"tool_reference","toolName":"a"}])", false},
      {"tool search object content", convert_tool_search_result, R"({"content":{}})",
       R"({"type":"tool_search_tool_result_error","errorCode":null})", true},
      {"tool search bare list", convert_tool_search_result, "[]",
       R"({"type":"tool_search_tool_result_error","errorCode":null})", true},
      {"advisor null stop reason", convert_advisor_result,
       R"({"type":"advisor_result","text":"t","stop_reason":null})",
       R"({"type":"advisor_result","text":"t"})", false},
      {"advisor redacted with stop reason", convert_advisor_result,
       R"({"type":"advisor_redacted_result","encrypted_content":"e","stop_reason":"end_turn"})",
       R"({"type":"advisor_redacted_result","encryptedContent":"e","stopReason":"end_turn"})",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Payload p = c.convert(welko::test::json(c.content));
    EXPECT_EQ(welko::test::text(p.result), c.result);
    // is_error is set only for error payloads, and then it must be true; on success it stays empty
    // rather than false.
    EXPECT_EQ(p.is_error.has_value(), c.is_error);
    if (p.is_error) {
      EXPECT_TRUE(*p.is_error);
    }
  }
}

TEST(ConvertAnthropicUsage, Table) {
  struct Case {
    AnthropicUsage usage;
    core::TokenUsage input;
    core::TokenUsage output;
  };
  using O = std::optional<std::uint32_t>;
  // Worked numbers from the first row: the input slots are 215 = 10 + 5 + 200, then 10, 200 and 5
  // as given. Details of 20 split output 50 into 30 and 20, and details of 80 give 0 instead of a
  // wrapped value. Absent cache counts become 0, and empty details leave the split unset. An
  // absent second field zeroes both totals, and 4294967295 + 1 + 1 stays at 4294967295.
  static const Case kCases[] = {
      {{10, 50, std::nullopt, 5, 200}, {215, 10, 200, 5, O{}, O{}}, {50, O{}, O{}, O{}, O{}, O{}}},
      {{10, 50, OutputTokenDetails{20}, 5, 200},
       {215, 10, 200, 5, O{}, O{}},
       {50, O{}, O{}, O{}, 30, 20}},
      {{10, 50, OutputTokenDetails{80}, 5, 200},
       {215, 10, 200, 5, O{}, O{}},
       {50, O{}, O{}, O{}, 0, 80}},
      {{10, 50, OutputTokenDetails{}, O{}, O{}},
       {10, 10, 0, 0, O{}, O{}},
       {50, O{}, O{}, O{}, O{}, O{}}},
      {{10, O{}, std::nullopt, O{}, 200}, {0, 0, 0, 0, O{}, O{}}, {0, O{}, O{}, O{}, O{}, O{}}},
      {{4294967295u, 1, std::nullopt, 1, 1},
       {4294967295u, 4294967295u, 1, 1, O{}, O{}},
       {1, O{}, O{}, O{}, O{}, O{}}},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    core::Usage u = convert_anthropic_usage(kCases[i].usage);
    EXPECT_EQ(u.input_tokens, kCases[i].input);
    EXPECT_EQ(u.output_tokens, kCases[i].output);
    // The raw usage kept on the result must serialize the same as anthropic_usage_to_value applied
    // to the input.
    EXPECT_EQ(welko::test::text(*u.raw),
              welko::test::text(anthropic_usage_to_value(kCases[i].usage)));
  }
}

TEST(MapAnthropicFinishReason, Table) {
  // Only exact end_turn, max_tokens and tool_use get their own unified reasons. stop_sequence,
  // pause_turn, refusal, an empty string and "End_turn" all map to Other.
  static const std::pair<const char*, core::UnifiedFinishReason> kCases[] = {
      {"end_turn", core::UnifiedFinishReason::Stop},
      {"max_tokens", core::UnifiedFinishReason::Length},
      {"tool_use", core::UnifiedFinishReason::ToolCalls},
      {"End_turn", core::UnifiedFinishReason::Other},
      {"stop_sequence", core::UnifiedFinishReason::Other},
      {"pause_turn", core::UnifiedFinishReason::Other},
      {"refusal", core::UnifiedFinishReason::Other},
      {"", core::UnifiedFinishReason::Other},
  };
  for (const auto& [raw, unified] : kCases) {
    SCOPED_TRACE(raw);
    core::FinishReason f = map_anthropic_finish_reason(raw);
    EXPECT_EQ(f.unified, unified);
    // The raw reason text is kept unchanged in every row.
    EXPECT_EQ(f.raw, raw);
  }
}

}  // namespace
}  // namespace welko::providers::anthropic
