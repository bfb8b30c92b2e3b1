#include "providers/anthropic/stream_events.hpp"

#include "core/json/json_reader.hpp"
#include "providers/anthropic/usage_mapping.hpp"

namespace welko::providers::anthropic {
namespace {

using core::JsonValue;
using core::StreamPart;

// The input of a finished tool call: its fragments joined and parsed; `otherwise` when none came or
// they do not parse.
core::JsonValue tool_input(const std::string& text, JsonValue otherwise) {
  if (text.empty()) return otherwise;
  auto parsed = core::json::parse_value(text);
  return parsed.ok() ? std::move(*parsed) : std::move(otherwise);
}

}  // namespace

std::optional<JsonValue> signature_provider_metadata(std::optional<std::string> signature) {
  if (!signature) return std::nullopt;
  boost::json::object inner;
  inner.emplace("signature", std::move(*signature));
  return boost::json::object{{"anthropic", std::move(inner)}};
}

void AnthropicStreamState::on_decoder_error(std::string message, std::vector<StreamPart>& out) {
  out.emplace_back(StreamPart::Error{core::CoreError::invalid_response_data(std::move(message))});
  error_seen_ = true;
}

void AnthropicStreamState::on_body_end(std::vector<StreamPart>& out) {
  on_decoder_error(std::string(kStreamEndedEarly), out);
}

void AnthropicStreamState::close(std::vector<StreamPart>& out) {
  out.emplace_back(
      stream_finish(error_seen_, std::move(finish_reason_), std::move(usage_), std::nullopt));
}

bool AnthropicStreamState::on_event(std::string_view data, std::vector<StreamPart>& out) {
  auto parsed = parse_stream_event(data);
  if (!parsed.ok()) return true;  // an event that does not read is skipped
  StreamEvent& e = *parsed;
  switch (e.kind) {
    case EventKind::MessageStart:
      if (e.message.usage) {
        usage_ = convert_anthropic_usage(*e.message.usage);
        reported_input_ = *e.message.usage;
      }
      if (!metadata_sent_) {
        metadata_sent_ = true;
        StreamPart::ResponseMetadata meta;
        meta.id = std::move(e.message.id);
        meta.model_id = std::move(e.message.model);
        out.emplace_back(std::move(meta));
      }
      return true;
    case EventKind::ContentBlockStart:
      on_block_start(e.index, e.content_block, out);
      return true;
    case EventKind::ContentBlockDelta:
      on_delta(e.index, e.delta, out);
      return true;
    case EventKind::ContentBlockStop:
      on_block_stop(e.index, out);
      return true;
    case EventKind::MessageDelta:
      if (e.stop_reason) finish_reason_ = map_anthropic_finish_reason(*e.stop_reason);
      if (e.usage) on_usage_delta(*e.usage);
      return true;
    case EventKind::MessageStop:
      return false;
    case EventKind::Error: {
      core::ApiCallInfo info;
      info.message = std::move(e.error.message);
      info.provider_code = std::move(e.error.type);
      info.response_body = std::string(data);
      out.emplace_back(StreamPart::Error{core::CoreError::api_call(std::move(info))});
      error_seen_ = true;
      return false;
    }
    case EventKind::Other:
      return true;
  }
  return true;
}

void AnthropicStreamState::on_usage_delta(const AnthropicUsage& u) {
  // The counts of message_delta are running totals, not increments: each one it carries
  // replaces the earlier one, and the others keep theirs. The raw usage stays message_start's.
  if (u.output_tokens) {
    std::optional<std::uint32_t> thinking;
    if (u.output_tokens_details) thinking = u.output_tokens_details->thinking_tokens;
    const std::uint32_t o = *u.output_tokens;
    usage_.output_tokens = core::TokenUsage{};
    usage_.output_tokens.total = o;
    usage_.output_tokens.reasoning = thinking;
    if (thinking) usage_.output_tokens.text = *thinking > o ? 0 : o - *thinking;
  }
  if (u.input_tokens || u.cache_creation_input_tokens || u.cache_read_input_tokens) {
    if (u.input_tokens) reported_input_.input_tokens = u.input_tokens;
    if (u.cache_creation_input_tokens)
      reported_input_.cache_creation_input_tokens = u.cache_creation_input_tokens;
    if (u.cache_read_input_tokens)
      reported_input_.cache_read_input_tokens = u.cache_read_input_tokens;
    usage_.input_tokens = anthropic_input_usage(reported_input_);
  }
}

void AnthropicStreamState::on_block_start(std::uint64_t index, ContentBlock& b,
                                          std::vector<StreamPart>& out) {
  switch (b.kind) {
    case BlockKind::Text:
      blocks_.insert_or_assign(index, BlockState{});
      return;
    case BlockKind::ToolUse: {
      BlockState s;
      s.kind = BlockState::Kind::ToolUse;
      s.tool_id = b.id;
      s.tool_name = b.name;
      StreamPart::ToolInputStart start;
      start.id = std::move(b.id);
      start.tool_name = std::move(b.name);
      out.emplace_back(std::move(start));
      blocks_.insert_or_assign(index, std::move(s));
      return;
    }
    case BlockKind::Thinking: {
      BlockState s;
      s.kind = BlockState::Kind::Thinking;
      blocks_.insert_or_assign(index, std::move(s));
      return;
    }
    case BlockKind::RedactedThinking: {
      BlockState s;
      s.kind = BlockState::Kind::Thinking;
      s.started = true;
      blocks_.insert_or_assign(index, std::move(s));
      boost::json::object inner;
      inner.emplace("redactedData", std::move(b.data));
      out.emplace_back(StreamPart::ReasoningStart{
          std::to_string(index), JsonValue(boost::json::object{{"anthropic", std::move(inner)}})});
      return;
    }
    case BlockKind::ServerToolUse: {
      StreamPart::ToolCall call;
      call.tool_call_id = std::move(b.id);
      call.tool_name = std::string(mapping_.caller_name(b.name));
      call.input = std::move(b.input);
      call.provider_executed = true;
      open_executed_call(index, std::move(call));
      return;
    }
    case BlockKind::McpToolUse: {
      mcp_.insert_or_assign(b.id, std::pair(b.name, b.server_name));
      StreamPart::ToolCall call;
      call.tool_call_id = std::move(b.id);
      call.tool_name = std::move(b.name);
      call.input = std::move(b.input);
      call.provider_executed = true;
      call.dynamic = true;
      boost::json::object inner;
      inner.emplace("type", "mcp-tool-use");
      inner.emplace("serverName", std::move(b.server_name));
      call.provider_metadata = boost::json::object{{"anthropic", std::move(inner)}};
      open_executed_call(index, std::move(call));
      return;
    }
    default:
      for (StreamPart& p : convert_anthropic_block_start(b, mapping_, mcp_))
        out.push_back(std::move(p));
      return;
  }
}

void AnthropicStreamState::open_executed_call(std::uint64_t index, StreamPart::ToolCall call) {
  BlockState s;
  s.kind = BlockState::Kind::ExecutedToolUse;
  s.executed_call = std::move(call);
  blocks_.insert_or_assign(index, std::move(s));
}

void AnthropicStreamState::on_delta(std::uint64_t index, DeltaBlock& d,
                                    std::vector<StreamPart>& out) {
  auto it = blocks_.find(index);
  BlockState* s = it == blocks_.end() ? nullptr : &it->second;
  if (d.text) {
    if (s && s->kind == BlockState::Kind::Text && !s->started) {
      s->started = true;
      out.emplace_back(StreamPart::TextStart{std::to_string(index), std::nullopt});
    }
    out.emplace_back(
        StreamPart::TextDelta{std::to_string(index), std::move(*d.text), std::nullopt});
  }
  if (d.partial_json && s && s->kind == BlockState::Kind::ToolUse && !d.partial_json->empty()) {
    s->input += *d.partial_json;
    out.emplace_back(
        StreamPart::ToolInputDelta{s->tool_id, std::move(*d.partial_json), std::nullopt});
  }
  if (d.partial_json && s && s->kind == BlockState::Kind::ExecutedToolUse) {
    s->input += *d.partial_json;
  }
  if (d.thinking) {
    if (s && s->kind == BlockState::Kind::Thinking && !s->started) {
      s->started = true;
      out.emplace_back(StreamPart::ReasoningStart{std::to_string(index), std::nullopt});
    }
    out.emplace_back(
        StreamPart::ReasoningDelta{std::to_string(index), std::move(*d.thinking), std::nullopt});
  }
  if (d.signature && s && s->kind == BlockState::Kind::Thinking) {
    if (s->signature) {
      *s->signature += *d.signature;
    } else {
      s->signature = std::move(*d.signature);
    }
  }
}

void AnthropicStreamState::on_block_stop(std::uint64_t index, std::vector<StreamPart>& out) {
  auto it = blocks_.find(index);
  if (it == blocks_.end()) return;
  BlockState s = std::move(it->second);
  blocks_.erase(it);
  switch (s.kind) {
    case BlockState::Kind::Text:
      if (s.started) out.emplace_back(StreamPart::TextEnd{std::to_string(index), std::nullopt});
      return;
    case BlockState::Kind::ToolUse: {
      out.emplace_back(StreamPart::ToolInputEnd{s.tool_id, std::nullopt});
      StreamPart::ToolCall call;
      call.input = tool_input(s.input, boost::json::object());
      call.tool_call_id = std::move(s.tool_id);
      call.tool_name = std::move(s.tool_name);
      out.emplace_back(std::move(call));
      return;
    }
    case BlockState::Kind::ExecutedToolUse: {
      StreamPart::ToolCall call = std::move(*s.executed_call);
      call.input = tool_input(s.input, std::move(call.input));
      out.emplace_back(std::move(call));
      return;
    }
    case BlockState::Kind::Thinking:
      if (s.started) {
        out.emplace_back(StreamPart::ReasoningEnd{
            std::to_string(index), signature_provider_metadata(std::move(s.signature))});
      }
      return;
  }
}

core::StreamPartStreamPtr anthropic_stream_events(
    std::vector<core::Warning> warnings,
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder, ToolNameMapping mapping) {
  std::vector<StreamPart> start;
  start.emplace_back(StreamPart::StreamStart{std::move(warnings)});
  return sse_part_stream(std::move(decoder), std::move(start),
                         std::make_unique<AnthropicStreamState>(std::move(mapping)));
}

}  // namespace welko::providers::anthropic
