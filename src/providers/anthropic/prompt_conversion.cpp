/*
 * Converts a prompt into the Messages API's top-level system blocks and a list of alternating user
 * and assistant messages. A first pass collects the ids of tool calls marked as MCP uses. The
 * second pass walks the messages and merges consecutive user and tool messages into one user turn.
 * It routes system messages to the system array until another role has been seen, and to
 * mid-conversation system messages after that. Assistant ToolResult parts go to the
 * provider-executed converter. One CacheControlTracker is shared by all parts, and its warnings
 * are appended last.
 */
#include "providers/anthropic/prompt_conversion.hpp"

#include <set>

#include "core/text/text_helpers.hpp"
#include "providers/anthropic/content_parts.hpp"
#include "providers/anthropic/executed_results.hpp"
#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {
namespace {

using core::JsonValue;
using core::Role;

enum class Turn { None, User, Assistant };

struct Contexts {
  std::string_view part;
  std::string_view message;
};

// These names label where an option came from in validation and warnings; tool messages keep their
// own labels even though they join the user turn.
Contexts contexts_of(Role role) {
  switch (role) {
    case Role::System:
      return {"system message part", "system message"};
    case Role::User:
      return {"user message part", "user message"};
    case Role::Tool:
      return {"tool result part", "tool result message"};
    case Role::Assistant:
      break;
  }
  return {"assistant message part", "assistant message"};
}

// A turn whose parts were all dropped leaves no message. Reassigning blocks after the move lets
// the caller reuse it.
void close_turn(Turn& turn, boost::json::array& blocks, boost::json::array& messages) {
  if (turn != Turn::None && !blocks.empty()) {
    boost::json::object m;
    m.emplace("role", turn == Turn::User ? "user" : "assistant");
    m.emplace("content", std::move(blocks));
    messages.emplace_back(std::move(m));
  }
  turn = Turn::None;
  blocks = boost::json::array();
}

// Only the last block of the final message changes, and only when that message is an assistant's
// and the block is text. For example, a final assistant text "Sure, " becomes "Sure,".
void trim_trailing_text(boost::json::array& messages) {
  if (messages.empty()) return;
  auto& last = messages.back().get_object();
  const auto* role = string_member(messages.back(), "role");
  if (!role || *role != "assistant") return;
  JsonValue* content = last.if_contains("content");
  if (!content || !content->is_array() || content->get_array().empty()) return;
  JsonValue& block = content->get_array().back();
  const auto* type = string_member(block, "type");
  if (!type || *type != "text") return;
  JsonValue* text = block.get_object().if_contains("text");
  if (!text || !text->is_string()) return;
  std::string trimmed(core::trim_unicode_whitespace(text->get_string()));
  *text = trimmed;
}

}  // namespace

core::Result<AnthropicPromptConversion> convert_anthropic_prompt(
    const std::vector<core::LanguageModelPromptMessage>& prompt, bool thinking,
    const ToolNameMapping& mapping) {
  AnthropicPromptConversion out;
  CacheControlTracker tracker;

  std::set<std::string, std::less<>> mcp_ids;
  // The ids are gathered over the whole prompt before any conversion, so a result finds its call
  // wherever that call appears.
  for (const auto& m : prompt) {
    if (m.role != Role::Assistant) continue;
    for (const auto& part : m.content) {
      const auto* call = std::get_if<core::ContentPart::ToolCall>(&part.value);
      if (!call || !call->provider_options) continue;
      const JsonValue* a = member(*call->provider_options, "anthropic");
      if (!a || !a->is_object()) continue;
      const auto* type = string_member(*a, "type");
      if (type && *type == "mcp-tool-use") mcp_ids.insert(call->tool_call_id);
    }
  }

  boost::json::array system;
  Turn turn = Turn::None;
  boost::json::array blocks;
  bool started = false;

  for (const auto& m : prompt) {
    const Contexts names = contexts_of(m.role);
    PartContext ctx;
    ctx.thinking = thinking;
    ctx.betas = &out.betas;
    ctx.warnings = &out.warnings;
    ctx.tracker = &tracker;
    ctx.message_options = m.provider_options ? &*m.provider_options : nullptr;
    ctx.part_context = names.part;
    ctx.message_context = names.message;

    if (m.role == Role::System) {
      // A system message ends any open turn, so parts before and after it never merge into one
      // message.
      close_turn(turn, blocks, out.messages);
      boost::json::array sys_blocks;
      for (std::size_t i = 0; i < m.content.size(); ++i) {
        const auto* t = std::get_if<core::ContentPart::Text>(&m.content[i].value);
        if (!t) continue;
        // is_last counts all parts, so when the last part is not text, no text block here gets the
        // message-level fallback.
        ctx.is_last = i + 1 == m.content.size();
        boost::json::object block;
        block.emplace("type", "text");
        block.emplace("text", t->text);
        if (auto cc =
                block_cache_control(t->provider_options ? &*t->provider_options : nullptr, ctx)) {
          block.emplace("cache_control", std::move(*cc));
        }
        sys_blocks.emplace_back(std::move(block));
      }
      // started turns true only after a non-system message. Leading system messages therefore all
      // go to the top-level array, and a later one becomes a role system message and adds the
      // beta.
      if (!started) {
        for (auto& b : sys_blocks) system.push_back(std::move(b));
      } else {
        boost::json::object sm;
        sm.emplace("role", "system");
        sm.emplace("content", std::move(sys_blocks));
        out.messages.emplace_back(std::move(sm));
        out.betas.emplace("mid-conversation-system-2026-04-07");
      }
      continue;
    }

    const Turn wanted = m.role == Role::Assistant ? Turn::Assistant : Turn::User;
    // User and tool messages both map to the user turn, so a tool message right after a user
    // message extends the same message.
    if (turn != wanted) {
      close_turn(turn, blocks, out.messages);
      turn = wanted;
    }
    for (std::size_t i = 0; i < m.content.size(); ++i) {
      const core::ContentPart& part = m.content[i];
      ctx.is_last = i + 1 == m.content.size();
      if (m.role == Role::Assistant) {
        // A ToolResult in an assistant message is a service-run result; a dropped one adds no
        // block and does not fail the prompt.
        if (const auto* r = std::get_if<core::ContentPart::ToolResult>(&part.value)) {
          if (auto block = convert_provider_executed_result(*r, ctx, mcp_ids, mapping)) {
            blocks.emplace_back(std::move(*block));
          }
          continue;
        }
      }
      auto block = convert_anthropic_part(part, ctx);
      // A conversion error in any other part aborts the whole prompt; an empty result only adds no
      // block.
      if (!block.ok()) return std::move(block).error();
      if (*block) blocks.emplace_back(std::move(**block));
    }
    // Set even when the message produced no blocks.
    started = true;
  }
  close_turn(turn, blocks, out.messages);
  // Runs after the final close, so it sees the completed last message.
  trim_trailing_text(out.messages);

  for (auto& w : tracker.warnings()) out.warnings.push_back(std::move(w));
  // Left unset when empty, so no empty system array is produced.
  if (!system.empty()) out.system = std::move(system);
  return out;
}

}  // namespace welko::providers::anthropic
