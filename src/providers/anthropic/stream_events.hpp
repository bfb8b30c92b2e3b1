#pragma once
// A streamed Messages answer (server-sent events) as provider-neutral stream parts.
//
// AnthropicStreamState is the synchronous core: one event's data text in, its parts appended.
// anthropic_stream_events runs it over an SSE decoder as a part stream: StreamStart (with the
// request's warnings) first, Finish last, failures as one Error part followed by Finish "error";
// no error item ever leaves the stream. An event whose data does not parse is skipped. A body that
// ends before "message_stop" is a failure too: a cut connection must not pass for a complete
// answer. A tool call that the service runs itself (a server tool, an MCP tool) comes out as one
// ToolCall at its block's stop, its input fragments joined as a client tool's are.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "providers/anthropic/provider_tools.hpp"
#include "providers/anthropic/response_content.hpp"
#include "providers/sse_part_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::anthropic {

// {"anthropic":{"signature": text}}, or nothing for no signature.
std::optional<core::JsonValue> signature_provider_metadata(std::optional<std::string> signature);

class AnthropicStreamState final : public SseChunkHandler {
 public:
  explicit AnthropicStreamState(ToolNameMapping mapping) : mapping_(std::move(mapping)) {}

  // Handles one event's data. Returns false when the stream must finish now ("message_stop", or
  // an "error" event, after which an Error part was appended).
  bool on_event(std::string_view data, std::vector<core::StreamPart>& out) override;
  // A decoder failure: an InvalidResponseData Error part with `message`.
  void on_decoder_error(std::string message, std::vector<core::StreamPart>& out) override;
  // The body ended before "message_stop": the Error part of an incomplete answer.
  void on_body_end(std::vector<core::StreamPart>& out) override;
  // The Finish part.
  void close(std::vector<core::StreamPart>& out) override;

 private:
  struct BlockState {
    // ExecutedToolUse: a server tool's or an MCP tool's call, which the service runs itself. Its
    // input comes in fragments as a client tool's does; the ToolCall goes out at the block's stop.
    enum class Kind : std::uint8_t { Text, ToolUse, Thinking, ExecutedToolUse } kind = Kind::Text;
    bool started = false;
    std::string tool_id;
    std::string tool_name;
    std::string input;
    std::optional<std::string> signature;
    std::optional<core::StreamPart::ToolCall> executed_call;  // ExecutedToolUse, input of the start
  };

  void on_block_start(std::uint64_t index, ContentBlock& block, std::vector<core::StreamPart>& out);
  void open_executed_call(std::uint64_t index, core::StreamPart::ToolCall call);
  void on_delta(std::uint64_t index, DeltaBlock& delta, std::vector<core::StreamPart>& out);
  void on_block_stop(std::uint64_t index, std::vector<core::StreamPart>& out);
  void on_usage_delta(const AnthropicUsage& usage);

  ToolNameMapping mapping_;
  std::map<std::uint64_t, BlockState> blocks_;
  McpToolUseTable mcp_;
  core::Usage usage_;
  // The input counts as last reported: message_start gives them, and a message_delta that
  // carries any of them gives the running totals (server tools add input during the answer).
  AnthropicUsage reported_input_;
  std::optional<core::FinishReason> finish_reason_;
  bool metadata_sent_ = false;
  bool error_seen_ = false;
};

// The part stream over `decoder` (which the caller made with the 1 MiB frame limit). Owns
// everything it uses; one consumer at a time; dropping it releases the response.
core::StreamPartStreamPtr anthropic_stream_events(
    std::vector<core::Warning> warnings,
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder, ToolNameMapping mapping);

}  // namespace welko::providers::anthropic
