#include "providers/anthropic/wire.hpp"

#include "core/json/read_messages.hpp"

namespace welko::providers::anthropic {
namespace {

namespace json = core::json;
using json::Field;
using json::Presence;
using json::Reader;
using json::StructDesc;

constexpr Presence kOpt = Presence::Optional;
constexpr Presence kDef = Presence::Default;

constexpr std::string_view kBlockTags[] = {"text",
                                           "tool_use",
                                           "thinking",
                                           "server_tool_use",
                                           "web_search_tool_result",
                                           "web_fetch_tool_result",
                                           "code_execution_tool_result",
                                           "bash_code_execution_tool_result",
                                           "text_editor_code_execution_tool_result",
                                           "tool_search_tool_result",
                                           "advisor_tool_result",
                                           "mcp_tool_use",
                                           "mcp_tool_result",
                                           "redacted_thinking"};
constexpr json::TaggedDesc kBlock{"type", "internally tagged enum ContentBlock", kBlockTags, true};

constexpr Field kTextFields[] = {{"text"}};
constexpr StructDesc kText{"struct variant ContentBlock::Text",
                           "struct variant ContentBlock::Text with 1 element", kTextFields};
constexpr Field kToolUseFields[] = {{"id"}, {"name"}, {"input"}};
constexpr StructDesc kToolUse{"struct variant ContentBlock::ToolUse",
                              "struct variant ContentBlock::ToolUse with 3 elements",
                              kToolUseFields};
constexpr Field kThinkingFields[] = {{"thinking"}, {"signature", kOpt}};
constexpr StructDesc kThinking{"struct variant ContentBlock::Thinking",
                               "struct variant ContentBlock::Thinking with 2 elements",
                               kThinkingFields};
constexpr Field kServerToolUseFields[] = {{"id", kDef}, {"name", kDef}, {"input", kDef}};
constexpr StructDesc kServerToolUse{"struct variant ContentBlock::ServerToolUse",
                                    "struct variant ContentBlock::ServerToolUse with 3 elements",
                                    kServerToolUseFields};
constexpr Field kResultFields[] = {{"tool_use_id", kDef}, {"content", kDef}};
constexpr StructDesc kResult{"struct variant ContentBlock",
                             "struct variant ContentBlock with 2 elements", kResultFields};
constexpr Field kMcpUseFields[] = {
    {"id", kDef}, {"name", kDef}, {"input", kDef}, {"server_name", kDef}};
constexpr StructDesc kMcpUse{"struct variant ContentBlock::McpToolUse",
                             "struct variant ContentBlock::McpToolUse with 4 elements",
                             kMcpUseFields};
constexpr Field kMcpResultFields[] = {{"tool_use_id", kDef}, {"content", kDef}, {"is_error", kDef}};
constexpr StructDesc kMcpResult{"struct variant ContentBlock::McpToolResult",
                                "struct variant ContentBlock::McpToolResult with 3 elements",
                                kMcpResultFields};
constexpr Field kRedactedFields[] = {{"data", kDef}};
constexpr StructDesc kRedacted{"struct variant ContentBlock::RedactedThinking",
                               "struct variant ContentBlock::RedactedThinking with 1 element",
                               kRedactedFields};

// `Other` and tag-only variants: an object's members are skipped, an array may hold nothing more.
bool read_no_members(Reader& r) {
  if (r.peek() == json::Kind::Array) {
    json::Iter it;
    if (!r.begin_array(it, "a sequence")) return false;
    return r.end_array(it);
  }
  return r.skip();
}

bool read_index(Reader& r, std::uint64_t& out) {
  if (r.peek() != json::Kind::Number) {
    if (!r.ok()) return false;
    return r.fail_invalid_type("usize");
  }
  core::JsonValue v;
  if (!r.read_value(v)) return false;
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() < 0) {
      return r.fail(json::invalid_value(json::unexpected_signed(v.get_int64()), "usize"));
    }
    out = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return r.fail(json::invalid_type(json::unexpected_float(v.get_double()), "usize"));
  }
  return true;
}

constexpr Field kDetailsFields[] = {{"thinking_tokens", kOpt}};
constexpr StructDesc kDetails{"struct OutputTokenDetails",
                              "struct OutputTokenDetails with 1 element", kDetailsFields};
constexpr Field kUsageFields[] = {{"input_tokens", kOpt},
                                  {"output_tokens", kOpt},
                                  {"output_tokens_details", kOpt},
                                  {"cache_creation_input_tokens", kOpt},
                                  {"cache_read_input_tokens", kOpt}};
constexpr StructDesc kUsage{"struct AnthropicUsage", "struct AnthropicUsage with 5 elements",
                            kUsageFields};
constexpr Field kResponseFields[] = {{"id"},      {"model", kDef},
                                     {"content"}, {"stop_reason", kOpt},
                                     {"usage"},   {"context_management", kOpt}};
constexpr StructDesc kResponse{"struct AnthropicResponse",
                               "struct AnthropicResponse with 6 elements", kResponseFields};

constexpr std::string_view kEventTags[] = {"message_start",
                                           "content_block_start",
                                           "content_block_delta",
                                           "content_block_stop",
                                           "message_delta",
                                           "message_stop",
                                           "error"};
constexpr json::TaggedDesc kEvent{"type", "internally tagged enum StreamEvent", kEventTags, true};

constexpr Field kMessageStartFields[] = {{"message"}};
constexpr StructDesc kMessageStart{"struct variant StreamEvent::MessageStart",
                                   "struct variant StreamEvent::MessageStart with 1 element",
                                   kMessageStartFields};
constexpr Field kBlockStartFields[] = {{"index"}, {"content_block"}};
constexpr StructDesc kBlockStart{"struct variant StreamEvent::ContentBlockStart",
                                 "struct variant StreamEvent::ContentBlockStart with 2 elements",
                                 kBlockStartFields};
constexpr Field kBlockDeltaFields[] = {{"index"}, {"delta"}};
constexpr StructDesc kBlockDelta{"struct variant StreamEvent::ContentBlockDelta",
                                 "struct variant StreamEvent::ContentBlockDelta with 2 elements",
                                 kBlockDeltaFields};
constexpr Field kBlockStopFields[] = {{"index"}};
constexpr StructDesc kBlockStop{"struct variant StreamEvent::ContentBlockStop",
                                "struct variant StreamEvent::ContentBlockStop with 1 element",
                                kBlockStopFields};
constexpr Field kMessageDeltaFields[] = {{"delta"}, {"usage", kOpt}};
constexpr StructDesc kMessageDelta{"struct variant StreamEvent::MessageDelta",
                                   "struct variant StreamEvent::MessageDelta with 2 elements",
                                   kMessageDeltaFields};
constexpr Field kErrorEventFields[] = {{"error"}};
constexpr StructDesc kErrorEvent{"struct variant StreamEvent::Error",
                                 "struct variant StreamEvent::Error with 1 element",
                                 kErrorEventFields};
constexpr Field kStartDataFields[] = {{"id"}, {"model"}, {"usage", kOpt}};
constexpr StructDesc kStartData{"struct MessageStartData",
                                "struct MessageStartData with 3 elements", kStartDataFields};
constexpr Field kDeltaFields[] = {
    {"text", kOpt}, {"partial_json", kOpt}, {"thinking", kOpt}, {"signature", kOpt}};
constexpr StructDesc kDelta{"struct DeltaBlock", "struct DeltaBlock with 4 elements", kDeltaFields};
constexpr Field kDeltaBodyFields[] = {{"stop_reason", kOpt}};
constexpr StructDesc kDeltaBody{"struct MessageDeltaBody", "struct MessageDeltaBody with 1 element",
                                kDeltaBodyFields};
constexpr Field kErrorDataFields[] = {{"type", kOpt}, {"message"}};
constexpr StructDesc kErrorData{"struct StreamErrorData", "struct StreamErrorData with 2 elements",
                                kErrorDataFields};

bool read_start_data(Reader& r, MessageStartData& out) {
  return json::read_struct(r, kStartData, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return read(f, out.id);
      case 1:
        return read(f, out.model);
      default:
        return read(f, out.usage);
    }
  });
}

bool read_delta(Reader& r, DeltaBlock& out) {
  return json::read_struct(r, kDelta, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return read(f, out.text);
      case 1:
        return read(f, out.partial_json);
      case 2:
        return read(f, out.thinking);
      default:
        return read(f, out.signature);
    }
  });
}

}  // namespace

bool read(Reader& r, ContentBlock& out) {
  return json::read_tagged(r, kBlock, [&](Reader& c, std::size_t tag) {
    ContentBlock b;
    b.kind = static_cast<BlockKind>(tag);
    bool ok = true;
    switch (b.kind) {
      case BlockKind::Text:
        ok = json::read_struct(c, kText, [&](Reader& f, std::size_t) { return read(f, b.text); });
        break;
      case BlockKind::ToolUse:
      case BlockKind::ServerToolUse:
        ok = json::read_struct(
            c, b.kind == BlockKind::ToolUse ? kToolUse : kServerToolUse,
            [&](Reader& f, std::size_t i) {
              return i == 0 ? read(f, b.id) : i == 1 ? read(f, b.name) : read(f, b.input);
            });
        break;
      case BlockKind::Thinking:
        ok = json::read_struct(c, kThinking, [&](Reader& f, std::size_t i) {
          return i == 0 ? read(f, b.text) : read(f, b.signature);
        });
        break;
      case BlockKind::McpToolUse:
        ok = json::read_struct(c, kMcpUse, [&](Reader& f, std::size_t i) {
          switch (i) {
            case 0:
              return read(f, b.id);
            case 1:
              return read(f, b.name);
            case 2:
              return read(f, b.input);
            default:
              return read(f, b.server_name);
          }
        });
        break;
      case BlockKind::McpToolResult:
        ok = json::read_struct(c, kMcpResult, [&](Reader& f, std::size_t i) {
          return i == 0   ? read(f, b.tool_use_id)
                 : i == 1 ? read(f, b.content)
                          : read(f, b.is_error);
        });
        break;
      case BlockKind::RedactedThinking:
        ok = json::read_struct(c, kRedacted,
                               [&](Reader& f, std::size_t) { return read(f, b.data); });
        break;
      case BlockKind::Other:
        ok = read_no_members(c);
        break;
      default:  // the seven server-tool results
        ok = json::read_struct(c, kResult, [&](Reader& f, std::size_t i) {
          return i == 0 ? read(f, b.tool_use_id) : read(f, b.content);
        });
        break;
    }
    if (!ok) return false;
    out = std::move(b);
    return true;
  });
}

bool read(Reader& r, OutputTokenDetails& out) {
  return json::read_struct(r, kDetails,
                           [&](Reader& f, std::size_t) { return read(f, out.thinking_tokens); });
}

bool read(Reader& r, AnthropicUsage& out) {
  return json::read_struct(r, kUsage, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return read(f, out.input_tokens);
      case 1:
        return read(f, out.output_tokens);
      case 2:
        return read(f, out.output_tokens_details);
      case 3:
        return read(f, out.cache_creation_input_tokens);
      default:
        return read(f, out.cache_read_input_tokens);
    }
  });
}

bool read(Reader& r, AnthropicResponse& out) {
  return json::read_struct(r, kResponse, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return read(f, out.id);
      case 1:
        return read(f, out.model);
      case 2:
        return read(f, out.content);
      case 3:
        return read(f, out.stop_reason);
      case 4:
        return read(f, out.usage);
      default:
        return read(f, out.context_management);
    }
  });
}

bool read(Reader& r, StreamEvent& out) {
  return json::read_tagged(r, kEvent, [&](Reader& c, std::size_t tag) {
    StreamEvent e;
    e.kind = static_cast<EventKind>(tag);
    bool ok = true;
    switch (e.kind) {
      case EventKind::MessageStart:
        ok = json::read_struct(c, kMessageStart, [&](Reader& f, std::size_t) {
          return read_start_data(f, e.message);
        });
        break;
      case EventKind::ContentBlockStart:
        ok = json::read_struct(c, kBlockStart, [&](Reader& f, std::size_t i) {
          return i == 0 ? read_index(f, e.index) : read(f, e.content_block);
        });
        break;
      case EventKind::ContentBlockDelta:
        ok = json::read_struct(c, kBlockDelta, [&](Reader& f, std::size_t i) {
          return i == 0 ? read_index(f, e.index) : read_delta(f, e.delta);
        });
        break;
      case EventKind::ContentBlockStop:
        ok = json::read_struct(c, kBlockStop,
                               [&](Reader& f, std::size_t) { return read_index(f, e.index); });
        break;
      case EventKind::MessageDelta:
        ok = json::read_struct(c, kMessageDelta, [&](Reader& f, std::size_t i) {
          if (i == 1) return read(f, e.usage);
          return json::read_struct(f, kDeltaBody,
                                   [&](Reader& g, std::size_t) { return read(g, e.stop_reason); });
        });
        break;
      case EventKind::Error:
        ok = json::read_struct(c, kErrorEvent, [&](Reader& f, std::size_t) {
          return json::read_struct(f, kErrorData, [&](Reader& g, std::size_t i) {
            return i == 0 ? read(g, e.error.type) : read(g, e.error.message);
          });
        });
        break;
      default:  // MessageStop, Other
        ok = read_no_members(c);
        break;
    }
    if (!ok) return false;
    out = std::move(e);
    return true;
  });
}

core::Result<AnthropicResponse> read_anthropic_response(std::string_view body) {
  return json::from_text<AnthropicResponse>(body);
}

core::Result<StreamEvent> parse_stream_event(std::string_view data) {
  return json::from_text<StreamEvent>(data);
}

core::JsonValue anthropic_usage_to_value(const AnthropicUsage& usage) {
  auto count = [](const std::optional<std::uint32_t>& c) {
    return c ? core::JsonValue(*c) : core::JsonValue(nullptr);
  };
  boost::json::object o;
  o.reserve(5);
  o.emplace("input_tokens", count(usage.input_tokens));
  o.emplace("output_tokens", count(usage.output_tokens));
  if (usage.output_tokens_details) {
    o.emplace("output_tokens_details",
              boost::json::object{
                  {"thinking_tokens", count(usage.output_tokens_details->thinking_tokens)}});
  } else {
    o.emplace("output_tokens_details", nullptr);
  }
  o.emplace("cache_creation_input_tokens", count(usage.cache_creation_input_tokens));
  o.emplace("cache_read_input_tokens", count(usage.cache_read_input_tokens));
  return o;
}

}  // namespace welko::providers::anthropic
