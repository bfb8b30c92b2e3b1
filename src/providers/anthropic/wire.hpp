#pragma once
// The Messages API's answer records: content blocks, usage, the whole response and the stream
// events. Read leniently (unlisted members skipped, a listed member twice is an error) with the
// JSON reader's standard texts; a tag the reader does not know reads as `Other` instead of failing.
// Plain owned values; the readers are pure and callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/records/record_types.hpp"
#include "core/result.hpp"

namespace welko::providers::anthropic {

// In declaration order: an integer tag (accepted from a buffered value only) selects by position.
enum class BlockKind : std::uint8_t {
  Text = 0,
  ToolUse,
  Thinking,
  ServerToolUse,
  WebSearchToolResult,
  WebFetchToolResult,
  CodeExecutionToolResult,
  BashCodeExecutionToolResult,
  TextEditorCodeExecutionToolResult,
  ToolSearchToolResult,
  AdvisorToolResult,
  McpToolUse,
  McpToolResult,
  RedactedThinking,
  Other,
};

// One content block; which members carry meaning depends on `kind`:
//   Text: text. ToolUse, ServerToolUse: id, name, input. Thinking: text (the thinking), signature.
//   the seven server-tool results: tool_use_id, content. McpToolUse: id, name, input, server_name.
//   McpToolResult: tool_use_id, content, is_error. RedactedThinking: data.
struct ContentBlock {
  BlockKind kind = BlockKind::Other;
  std::string text;
  std::string id;
  std::string name;
  core::JsonValue input;
  std::optional<std::string> signature;
  std::string tool_use_id;
  core::JsonValue content;
  std::string server_name;
  std::optional<bool> is_error;
  core::JsonValue data;
};

struct OutputTokenDetails {
  std::optional<std::uint32_t> thinking_tokens;
};

struct AnthropicUsage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<OutputTokenDetails> output_tokens_details;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
};

struct AnthropicResponse {
  std::string id;
  std::string model;  // empty when absent
  std::vector<ContentBlock> content;
  std::optional<std::string> stop_reason;
  AnthropicUsage usage;
  std::optional<core::JsonValue> context_management;  // read, not used
};

struct MessageStartData {
  std::string id;
  std::string model;
  std::optional<AnthropicUsage> usage;
};

struct DeltaBlock {
  std::optional<std::string> text;
  std::optional<std::string> partial_json;
  std::optional<std::string> thinking;
  std::optional<std::string> signature;
};

struct StreamErrorData {
  std::optional<std::string> type;
  std::string message;
};

enum class EventKind : std::uint8_t {
  MessageStart = 0,
  ContentBlockStart,
  ContentBlockDelta,
  ContentBlockStop,
  MessageDelta,
  MessageStop,
  Error,
  Other,
};

// One stream event; the members of its kind are set:
//   MessageStart: message. ContentBlockStart: index, content_block. ContentBlockDelta: index,
//   delta. ContentBlockStop: index. MessageDelta: stop_reason (of its delta), usage. Error: error.
struct StreamEvent {
  EventKind kind = EventKind::Other;
  MessageStartData message;
  std::uint64_t index = 0;
  ContentBlock content_block;
  DeltaBlock delta;
  std::optional<std::string> stop_reason;
  std::optional<AnthropicUsage> usage;
  StreamErrorData error;
};

bool read(core::json::Reader& r, ContentBlock& out);
bool read(core::json::Reader& r, OutputTokenDetails& out);
bool read(core::json::Reader& r, AnthropicUsage& out);
bool read(core::json::Reader& r, AnthropicResponse& out);
bool read(core::json::Reader& r, StreamEvent& out);

// A whole response body (JsonParse or InvalidResponseData with the reader's text).
core::Result<AnthropicResponse> read_anthropic_response(std::string_view body);
// One event's data text; errors as the reader gives them.
core::Result<StreamEvent> parse_stream_event(std::string_view data);

// The five-key JSON form: every key written, absent counts as null, the details as
// {"thinking_tokens":n|null} or null.
core::JsonValue anthropic_usage_to_value(const AnthropicUsage& usage);

}  // namespace welko::providers::anthropic
