/*
 * Converts Messages API response content blocks into the caller's content and stream parts.
 * convert_anthropic_content first indexes every MCP tool use by id. It then walks the blocks in
 * order, turning text, thinking, tool uses and tool results into their counterparts and
 * translating service tool names back to caller names through the mapping. The convert_*_result
 * functions reshape each server tool's result payload, returning an error form when the content
 * lacks that tool's success shape. convert_anthropic_block_start emits parts only for MCP and
 * server-tool result blocks, using an MCP table the caller supplies.
 */
#include "providers/anthropic/response_content.hpp"

#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {
namespace {

using core::JsonValue;
using Content = core::LanguageModelContent;

bool type_is(const JsonValue& v, std::string_view word) {
  const auto* t = string_member(v, "type");
  return t && *t == word;
}

// Error payloads keep only the error code, under errorCode, with is_error set. The code is null
// when content has none.
Payload error_form(std::string_view word, const JsonValue& content) {
  boost::json::object o;
  o.emplace("type", word);
  o.emplace("errorCode", member_or_null(content, "error_code"));
  return {std::move(o), true};
}

// Shared by MCP tool calls and MCP results, so both carry the same metadata shape under
// "anthropic".
JsonValue mcp_metadata(std::string_view server_name) {
  boost::json::object inner;
  inner.emplace("type", "mcp-tool-use");
  inner.emplace("serverName", server_name);
  return boost::json::object{{"anthropic", std::move(inner)}};
}

// Both tool search variants share one result block kind, so the caller's name is chosen here. A
// bm25 mapping is used when its caller name differs from the service name. Otherwise the regex
// mapping is used, falling back to "tool_search_tool_regex" itself.
std::string_view tool_search_name(const ToolNameMapping& mapping) {
  auto it = mapping.to_caller.find("tool_search_tool_bm25");
  if (it != mapping.to_caller.end() && it->second != "tool_search_tool_bm25") return it->second;
  return mapping.caller_name("tool_search_tool_regex");
}

// The ToolResult of a server-tool result block, or nothing for other kinds.
std::optional<Content::ToolResult> server_tool_result(const ContentBlock& b,
                                                      const ToolNameMapping& mapping) {
  Payload p;
  std::string_view name;
  switch (b.kind) {
    case BlockKind::WebSearchToolResult:
      name = mapping.caller_name("web_search");
      p = convert_web_search_result(b.content);
      break;
    case BlockKind::WebFetchToolResult:
      name = mapping.caller_name("web_fetch");
      p = convert_web_fetch_result(b.content);
      break;
    case BlockKind::CodeExecutionToolResult:
      name = mapping.caller_name("code_execution");
      p = convert_code_execution_result(b.content);
      break;
    case BlockKind::BashCodeExecutionToolResult:
    case BlockKind::TextEditorCodeExecutionToolResult:
      name = mapping.caller_name("code_execution");
      // Bash and text editor results pass their content through unchanged and are never flagged as
      // errors.
      p = {b.content, std::nullopt};
      break;
    case BlockKind::ToolSearchToolResult:
      name = tool_search_name(mapping);
      p = convert_tool_search_result(b.content);
      break;
    case BlockKind::AdvisorToolResult:
      name = mapping.caller_name("advisor");
      p = convert_advisor_result(b.content);
      break;
    // Non-result kinds yield nothing, so every block can be passed through this function.
    default:
      return std::nullopt;
  }
  Content::ToolResult r;
  r.tool_call_id = b.tool_use_id;
  r.tool_name = std::string(name);
  r.result = std::move(p.result);
  r.is_error = p.is_error;
  return r;
}

// The result is always dynamic. When its tool use id is not in the table, it has no tool name and
// no metadata.
Content::ToolResult mcp_result(const ContentBlock& b, const McpToolUseTable& mcp) {
  Content::ToolResult r;
  r.tool_call_id = b.tool_use_id;
  r.result = b.content;
  r.is_error = b.is_error;
  r.dynamic = true;
  if (auto it = mcp.find(b.tool_use_id); it != mcp.end()) {
    r.tool_name = it->second.first;
    r.provider_metadata = mcp_metadata(it->second.second);
  }
  return r;
}

// Only web search results with array content yield sources: one per item, appended right after the
// tool result.
template <class Out>
void append_sources(const ContentBlock& b, Out& out) {
  if (b.kind != BlockKind::WebSearchToolResult || !b.content.is_array()) return;
  for (const JsonValue& item : b.content.get_array()) out.emplace_back(web_search_source(item));
}

}  // namespace

// An array is the success shape. Each hit is reduced to five camelCase fields, with missing ones
// as null.
Payload convert_web_search_result(const JsonValue& content) {
  if (!content.is_array()) return error_form("web_search_tool_result_error", content);
  boost::json::array out;
  out.reserve(content.get_array().size());
  for (const JsonValue& e : content.get_array()) {
    boost::json::object o;
    o.reserve(5);
    o.emplace("url", member_or_null(e, "url"));
    o.emplace("title", member_or_null(e, "title"));
    o.emplace("pageAge", member_or_null(e, "page_age"));
    o.emplace("encryptedContent", member_or_null(e, "encrypted_content"));
    o.emplace("type", member_or_null(e, "type"));
    out.emplace_back(std::move(o));
  }
  return {std::move(out), std::nullopt};
}

// Only content typed web_fetch_result succeeds. The nested document and source are rebuilt with
// camelCase keys, and missing pieces become null.
Payload convert_web_fetch_result(const JsonValue& content) {
  if (!type_is(content, "web_fetch_result"))
    return error_form("web_fetch_tool_result_error", content);
  JsonValue d = member_or_null(content, "content");
  JsonValue s = member_or_null(d, "source");
  boost::json::object source;
  source.emplace("type", member_or_null(s, "type"));
  source.emplace("mediaType", member_or_null(s, "media_type"));
  source.emplace("data", member_or_null(s, "data"));
  boost::json::object doc;
  doc.emplace("type", "document");
  doc.emplace("title", member_or_null(d, "title"));
  doc.emplace("citations", member_or_null(d, "citations"));
  doc.emplace("source", std::move(source));
  boost::json::object o;
  o.emplace("type", "web_fetch_result");
  o.emplace("url", member_or_null(content, "url"));
  o.emplace("retrievedAt", member_or_null(content, "retrieved_at"));
  o.emplace("content", std::move(doc));
  return {std::move(o), std::nullopt};
}

// content defaults to an empty array. Plain and encrypted results both succeed; the stdout key
// follows the variant, and stderr and return_code keep their snake_case keys.
Payload convert_code_execution_result(const JsonValue& content) {
  const JsonValue* l = member(content, "content");
  JsonValue list = l ? *l : JsonValue(boost::json::array());
  const bool encrypted = type_is(content, "encrypted_code_execution_result");
  if (!encrypted && !type_is(content, "code_execution_result")) {
    return error_form("code_execution_tool_result_error", content);
  }
  boost::json::object o;
  o.emplace("type", encrypted ? "encrypted_code_execution_result" : "code_execution_result");
  const std::string_view out_key = encrypted ? "encrypted_stdout" : "stdout";
  o.emplace(out_key, member_or_null(content, out_key));
  o.emplace("stderr", member_or_null(content, "stderr"));
  o.emplace("return_code", member_or_null(content, "return_code"));
  o.emplace("content", std::move(list));
  return {std::move(o), std::nullopt};
}

// References are taken from "content" first, then "tool_references". When neither is an array, the
// result is the error form.
Payload convert_tool_search_result(const JsonValue& content) {
  const JsonValue* list = member(content, "content");
  if (!list || !list->is_array()) list = member(content, "tool_references");
  if (!list || !list->is_array()) return error_form("tool_search_tool_result_error", content);
  const auto& arr = list->get_array();
  auto values = tool_reference_values({arr.data(), arr.size()});
  return {boost::json::array(values.begin(), values.end()), std::nullopt};
}

Payload convert_advisor_result(const JsonValue& content) {
  boost::json::object o;
  if (type_is(content, "advisor_result")) {
    o.emplace("type", "advisor_result");
    o.emplace("text", member_or_null(content, "text"));
  } else if (type_is(content, "advisor_redacted_result")) {
    o.emplace("type", "advisor_redacted_result");
    o.emplace("encryptedContent", member_or_null(content, "encrypted_content"));
  } else {
    return error_form("advisor_tool_result_error", content);
  }
  // stopReason is added only when present and not null.
  if (const JsonValue* stop = member(content, "stop_reason"); stop && !stop->is_null()) {
    o.emplace("stopReason", *stop);
  }
  return {std::move(o), std::nullopt};
}

std::vector<Content> convert_anthropic_content(const std::vector<ContentBlock>& blocks,
                                               const ToolNameMapping& mapping) {
  // The table is filled before the main loop, so a result finds its tool use's name and server
  // wherever the use sits in the list. A repeated id keeps the last use.
  McpToolUseTable mcp;
  for (const ContentBlock& b : blocks) {
    if (b.kind == BlockKind::McpToolUse)
      mcp.insert_or_assign(b.id, std::pair(b.name, b.server_name));
  }
  std::vector<Content> out;
  out.reserve(blocks.size());
  for (const ContentBlock& b : blocks) {
    switch (b.kind) {
      case BlockKind::Text:
        out.emplace_back(Content::Text{b.text, std::nullopt});
        break;
      case BlockKind::Thinking: {
        boost::json::object inner;
        // A missing signature is recorded as null under anthropic.signature.
        inner.emplace("signature", b.signature ? JsonValue(*b.signature) : JsonValue(nullptr));
        out.emplace_back(
            Content::Reasoning{b.text, boost::json::object{{"anthropic", std::move(inner)}}});
        break;
      }
      // Redacted thinking becomes empty reasoning text, with the data kept as redactedData.
      case BlockKind::RedactedThinking:
        out.emplace_back(Content::Reasoning{
            "", boost::json::object{{"anthropic", boost::json::object{{"redactedData", b.data}}}}});
        break;
      case BlockKind::ToolUse: {
        Content::ToolCall c;
        c.tool_call_id = b.id;
        c.tool_name = b.name;
        c.input = b.input;
        out.emplace_back(std::move(c));
        break;
      }
      // Server tool names are translated back to caller names. MCP tool names are kept as sent,
      // and the call is flagged dynamic with its server in the metadata.
      case BlockKind::ServerToolUse:
      case BlockKind::McpToolUse: {
        Content::ToolCall c;
        c.tool_call_id = b.id;
        c.input = b.input;
        c.provider_executed = true;
        if (b.kind == BlockKind::ServerToolUse) {
          c.tool_name = std::string(mapping.caller_name(b.name));
        } else {
          c.tool_name = b.name;
          c.dynamic = true;
          c.provider_metadata = mcp_metadata(b.server_name);
        }
        out.emplace_back(std::move(c));
        break;
      }
      case BlockKind::McpToolResult:
        out.emplace_back(mcp_result(b, mcp));
        break;
      // Blocks of unknown kind are dropped.
      case BlockKind::Other:
        break;
      // The remaining kinds are result blocks. server_tool_result returns nothing for any kind it
      // does not handle.
      default:
        if (auto r = server_tool_result(b, mapping)) out.emplace_back(std::move(*r));
        append_sources(b, out);
        break;
    }
  }
  return out;
}

std::vector<core::StreamPart> convert_anthropic_block_start(const ContentBlock& block,
                                                            const ToolNameMapping& mapping,
                                                            const McpToolUseTable& mcp) {
  std::vector<core::StreamPart> out;
  // MCP results resolve their name and server through the table passed in.
  if (block.kind == BlockKind::McpToolResult) {
    out.emplace_back(mcp_result(block, mcp));
  } else if (auto r = server_tool_result(block, mapping)) {
    out.emplace_back(std::move(*r));
    append_sources(block, out);
  }
  return out;
}

}  // namespace welko::providers::anthropic
