#pragma once
// Decoding a streamed xAI answer (server-sent events whose data are chunk objects) into
// provider-neutral stream parts.
//
// XaiStreamState is the synchronous core, fed one event at a time; xai_chat_stream_events runs it
// over the decoder as a part stream. Order: StreamStart; per chunk ResponseMetadata (once), one
// Source per citation, then per choice of the first answer (core::is_first_choice; with n > 1 the
// other answers are dropped, as a whole reply keeps its first choice) text, reasoning, tool input
// and, on a finish reason, the pending tool calls; at the end the open text and reasoning parts
// close, pending tool calls complete, and Finish comes last. A failure after the start is one
// Error part, then that end, whose Finish says "error" (with the usage read so far) whatever
// finish reason came before. The Finish's provider metadata is xai_provider_metadata of the first
// answer's logprob entries, joined across pieces, and whether it was a refusal.
//
// Part ids: text "text-{M}", reasoning "reasoning-{M}", with M the chunk's id (else the choice's
// index, "0"); tool calls carry the service's ids.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "core/records/warning.hpp"
#include "providers/chat_chunk_state.hpp"
#include "providers/sse_part_stream.hpp"
#include "providers/xai/xai_wire.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::xai {

class XaiStreamState final : public ChatChunkStreamState {
 public:
  // `request_messages`: the request body's "messages" (the echo of a final assistant message is
  // dropped from the output).
  explicit XaiStreamState(core::JsonValue request_messages)
      : request_messages_(std::move(request_messages)) {}

  void close(std::vector<core::StreamPart>& out) override;

 private:
  struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  bool on_chunk_value(core::JsonValue& value, std::string_view data,
                      std::vector<core::StreamPart>& out) override;
  void on_chunk(XaiStreamChunk& chunk, std::vector<core::StreamPart>& out);
  void close_open_reasoning(std::vector<core::StreamPart>& out);
  // Appends to the text part of `message_id`, starting it when new.
  void text_delta(const std::string& message_id, std::string text,
                  std::vector<core::StreamPart>& out);
  void flush_tool_calls(std::vector<core::StreamPart>& out);

  core::JsonValue request_messages_;
  // Every text and reasoning part started so far, with whether it has ended; `part_order_` keeps
  // them in starting order for the end sequence.
  std::unordered_map<std::string, bool> part_ended_;
  std::vector<std::string> part_order_;
  std::unordered_map<std::string, std::string> last_reasoning_delta_;
  std::optional<std::string> open_reasoning_id_;
  std::map<std::uint64_t, PendingToolCall> pending_tool_calls_;
  std::vector<std::uint64_t> tool_call_order_;
  std::optional<core::Usage> usage_;
  std::optional<core::FinishReason> finish_reason_;
  bool metadata_sent_ = false;
  bool refused_ = false;  // a refusal was streamed as the text
  // The logprob entries of every piece so far, in order; null when pieces carried only nulls.
  std::optional<core::JsonValue> logprobs_;
};

// The part stream over `decoder`, whose first item (`first`) the caller has already taken.
// Starts with StreamStart{warnings}. Owns everything it uses; one consumer at a time.
core::StreamPartStreamPtr xai_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first, std::vector<core::Warning> warnings,
    core::JsonValue request_messages);

}  // namespace welko::providers::xai
