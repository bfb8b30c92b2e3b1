/*
 * Turns one ToolResult part of an assistant message, for a tool that the service or an MCP server
 * ran, into the service's result block. convert_provider_executed_result first settles the part's
 * cache_control through the shared tracker. It then picks a block type from the MCP id set or from
 * the mapped service tool name, and within a tool by the output's "type" member. The inner content
 * is built with error_content, code_result and add_stop_reason, reading members through
 * member_or_null. An unsupported tool, or an unrecognized code execution output, yields no block
 * and one warning.
 */
#include "providers/anthropic/executed_results.hpp"

#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {
namespace {

using core::JsonValue;
using Block = boost::json::object;

// The error code: "errorCode" when present (its text, else the default), else "error_code".
std::string error_code(const JsonValue& output, std::string_view fallback) {
  const JsonValue* v = member(output, "errorCode");
  if (!v) v = member(output, "error_code");
  if (v && v->is_string()) return std::string(v->get_string());
  return std::string(fallback);
}

// Error form shared by every tool branch. For example, output {"errorCode":"url_too_long"} with
// type web_fetch_tool_result_error gives
// {"type":"web_fetch_tool_result_error","error_code":"url_too_long"}, while an output with neither
// code key gets the fallback.
Block error_content(std::string_view type, const JsonValue& output, std::string_view fallback) {
  Block c;
  c.emplace("type", type);
  c.emplace("error_code", error_code(output, fallback));
  return c;
}

// The caller chooses the stdout member name (stdout or encrypted_stdout), and the same name is
// read and written. A missing stdout, stderr or return_code becomes null, while a missing content
// becomes an empty array, so the block always has all five keys.
Block code_result(std::string_view type, std::string_view stdout_key, const JsonValue& output) {
  Block c;
  c.emplace("type", type);
  c.emplace(stdout_key, member_or_null(output, stdout_key));
  c.emplace("stderr", member_or_null(output, "stderr"));
  c.emplace("return_code", member_or_null(output, "return_code"));
  const JsonValue* content = member(output, "content");
  c.emplace("content", content ? *content : JsonValue(boost::json::array()));
  return c;
}

// The key is left out, rather than sent as null, when stopReason is absent or null.
void add_stop_reason(Block& c, const JsonValue& output) {
  const JsonValue* v = member(output, "stopReason");
  if (v && !v->is_null()) c.emplace("stop_reason", *v);
}

}  // namespace

std::optional<Block> convert_provider_executed_result(
    const core::ContentPart::ToolResult& part, const PartContext& ctx,
    const std::set<std::string, std::less<>>& mcp_ids, const ToolNameMapping& mapping) {
  const JsonValue& output = part.result;

  // Worked out before anything can drop the part: a dropped result still uses up a breakpoint.
  const JsonValue* part_opts = part.provider_options ? &*part.provider_options : nullptr;
  std::optional<JsonValue> cc = ctx.tracker->validate(part_opts, ctx.part_context, true);
  // Fallback order when the part's own options give nothing: options carried inside the output
  // first, else the message's options, but only for the message's last part. When carried options
  // exist but validate to nothing, the message options are not tried.
  if (!cc) {
    if (const JsonValue* carried = tool_output_provider_options(output)) {
      cc = ctx.tracker->validate(carried, "tool result output", true);
    } else if (ctx.is_last) {
      cc = ctx.tracker->validate(ctx.message_options, ctx.message_context, true);
    }
  }
  const bool is_error = part.is_error.value_or(false);
  const std::string own_name = part.tool_name.value_or(std::string());
  // Branches below compare the service's tool name from the mapping, while warnings quote the
  // caller's own name.
  const std::string_view name = mapping.service_name(own_name);

  // Checked before any name test, so an id whose call was marked mcp-tool-use wins over every tool
  // name. The whole output is sent as content, and is_error appears only on this block type.
  if (mcp_ids.contains(part.tool_call_id)) {
    Block block;
    block.emplace("type", "mcp_tool_result");
    block.emplace("tool_use_id", part.tool_call_id);
    block.emplace("is_error", is_error);
    block.emplace("content", output);
    if (cc) block.emplace("cache_control", std::move(*cc));
    return block;
  }

  const auto* type_str = string_member(output, "type");
  const std::string_view t = type_str ? std::string_view(*type_str) : std::string_view();
  // A missing or non-string type leaves has_t false, and every comparison of t below also requires
  // has_t.
  const bool has_t = type_str != nullptr;
  std::string_view block_type;
  JsonValue content;

  if (name == "advisor") {
    block_type = "advisor_tool_result";
    if (has_t && t == "advisor_result") {
      Block c;
      c.emplace("type", "advisor_result");
      c.emplace("text", member_or_null(output, "text"));
      add_stop_reason(c, output);
      content = std::move(c);
    } else if (has_t && t == "advisor_redacted_result") {
      Block c;
      c.emplace("type", "advisor_redacted_result");
      c.emplace("encrypted_content", member_or_null(output, "encryptedContent"));
      add_stop_reason(c, output);
      content = std::move(c);
    } else {
      content = error_content("advisor_tool_result_error", output, "unavailable");
    }
  } else if (name == "web_fetch") {
    block_type = "web_fetch_tool_result";
    // is_error forces the error form even when the output has the shape of a fetch result.
    if (is_error || (has_t && t == "web_fetch_tool_result_error")) {
      content = error_content("web_fetch_tool_result_error", output, "unavailable");
    } else {
      // When content or source is missing, d or s is null and every read from it yields null. The
      // full document shape is still sent, with null leaves.
      JsonValue d = member_or_null(output, "content");
      JsonValue s = member_or_null(d, "source");
      Block source;
      source.emplace("type", member_or_null(s, "type"));
      source.emplace("media_type", member_or_null(s, "mediaType"));
      source.emplace("data", member_or_null(s, "data"));
      Block doc;
      doc.emplace("type", "document");
      doc.emplace("title", member_or_null(d, "title"));
      doc.emplace("citations", member_or_null(d, "citations"));
      doc.emplace("source", std::move(source));
      Block c;
      c.emplace("type", "web_fetch_result");
      c.emplace("url", member_or_null(output, "url"));
      c.emplace("retrieved_at", member_or_null(output, "retrievedAt"));
      c.emplace("content", std::move(doc));
      content = std::move(c);
    }
  } else if (name == "web_search") {
    block_type = "web_search_tool_result";
    // Chosen by shape alone: an array becomes the results list, and anything else becomes the
    // error form.
    if (output.is_array()) {
      const auto& arr = output.get_array();
      auto values = web_search_result_values({arr.data(), arr.size()});
      content = boost::json::array(values.begin(), values.end());
    } else {
      content = error_content("web_search_tool_result_error", output, "unavailable");
    }
  } else if (name == "code_execution") {
    // Code execution outputs are split over three block types by their type. Both error forms fall
    // back to code unknown rather than unavailable.
    if (has_t && t == "code_execution_result") {
      block_type = "code_execution_tool_result";
      content = code_result("code_execution_result", "stdout", output);
    } else if (has_t && t == "encrypted_code_execution_result") {
      block_type = "code_execution_tool_result";
      content = code_result("encrypted_code_execution_result", "encrypted_stdout", output);
    } else if (has_t && t == "code_execution_tool_result_error") {
      block_type = "code_execution_tool_result";
      content = error_content("code_execution_tool_result_error", output, "unknown");
    } else if (has_t && t == "bash_code_execution_result") {
      block_type = "bash_code_execution_tool_result";
      content = code_result("bash_code_execution_result", "stdout", output);
    } else if (has_t && t == "bash_code_execution_tool_result_error") {
      block_type = "bash_code_execution_tool_result";
      content = error_content("bash_code_execution_tool_result_error", output, "unknown");
    } else if (has_t && t.starts_with("text_editor_code_execution")) {
      block_type = "text_editor_code_execution_tool_result";
      content = output;
    } else {
      // The part is dropped with a warning instead of failing the prompt; the breakpoint validated
      // above stays used.
      ctx.warnings->push_back(core::Warning::Other{
          "provider executed tool result output value is not a valid code execution result for "
          "tool " +
          own_name});
      return std::nullopt;
    }
  } else if (name == "tool_search_tool_bm25" || name == "tool_search_tool_regex") {
    block_type = "tool_search_tool_result";
    if (output.is_array()) {
      const auto& arr = output.get_array();
      // Each reference's toolName becomes tool_name; a non-array output takes the error form
      // below.
      auto refs = tool_reference_blocks({arr.data(), arr.size()});
      Block c;
      c.emplace("type", "tool_search_tool_search_result");
      c.emplace("tool_references", boost::json::array(refs.begin(), refs.end()));
      content = std::move(c);
    } else {
      content = error_content("tool_search_tool_result_error", output, "unavailable");
    }
  } else {
    ctx.warnings->push_back(core::Warning::Other{"provider executed tool result for tool " +
                                                 own_name + " is not supported"});
    return std::nullopt;
  }

  // Shared outer shell for every non-MCP result; cache_control, when set, sits on this block, not
  // on the content.
  Block block;
  block.emplace("type", block_type);
  block.emplace("tool_use_id", part.tool_call_id);
  block.emplace("content", std::move(content));
  if (cc) block.emplace("cache_control", std::move(*cc));
  return block;
}

}  // namespace welko::providers::anthropic
