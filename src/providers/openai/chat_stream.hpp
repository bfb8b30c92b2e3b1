#pragma once
// Decoding a streamed chat-completions answer (server-sent events whose data are chunk objects)
// into provider-neutral stream parts.
//
// OpenAIChatStreamState is the synchronous core: it takes one event at a time and appends the
// parts it yields. openai_chat_stream_events drives it over an SSE decoder with sse_part_stream.
// Only the first answer is read (core::is_first_choice): with n > 1 the others are dropped,
// as a whole reply keeps its first choice. Logprob entries ("content" and "refusal") are joined
// across pieces in order and given in the Finish metadata under "logprobs".
// Parts come in this order: StreamStart; per chunk Raw (when asked) first; ResponseMetadata once;
// within a choice reasoning, text, tool input, sources, then the closing of open blocks and tool
// calls on a finish reason; Finish last. A failure after the start becomes one Error part, then
// the closing parts and a Finish whose reason is "error".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "core/records/warning.hpp"
#include "providers/openai/chat_wire.hpp"
#include "providers/sse_part_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::openai {

class OpenAIChatStreamState final : public SseChunkHandler {
 public:
  // `stream_usage_key`: the chunk member holding "usage" ("x_groq"); absent: the chunk's own.
  OpenAIChatStreamState(std::optional<std::string> stream_usage_key, bool include_raw_chunks)
      : stream_usage_key_(std::move(stream_usage_key)), include_raw_chunks_(include_raw_chunks) {}

  // Handles the data of one event. Returns false when the stream must close now ("[DONE]", or an
  // Error part was appended); the caller then calls close().
  bool on_event(std::string_view data, std::vector<core::StreamPart>& out) override;
  // A decoder failure (oversized frame, bad UTF-8, transport error): an InvalidResponseData Error
  // part with `message`. The caller then calls close().
  void on_decoder_error(std::string message, std::vector<core::StreamPart>& out) override;
  // The body ended without "[DONE]". A stream that saw no finish reason either was cut (a server
  // that closes cleanly mid-answer, or a 200 reply that is no event stream at all): one
  // InvalidResponseData Error part "stream ended before the response was complete". A stream with
  // its finish reason is complete and ends normally. The caller then calls close().
  void on_body_end(std::vector<core::StreamPart>& out) override;
  // The closing sequence: ends open blocks, completes pending tool calls, appends Finish.
  void close(std::vector<core::StreamPart>& out) override;

 private:
  struct PendingToolCall {
    std::uint64_t index;
    std::string id;
    std::string name;
    std::string arguments;
  };

  void error(core::CoreError error, std::vector<core::StreamPart>& out);
  void end_reasoning(std::vector<core::StreamPart>& out);
  void finish_blocks(std::vector<core::StreamPart>& out);
  // The parts of one chunk read without failure: metadata once, then each choice's.
  void on_chunk(StreamChunk& chunk, std::vector<core::StreamPart>& out);
  void on_choice(StreamChoice& choice, std::vector<core::StreamPart>& out);
  // Opens the text block when needed (ending reasoning first) and appends the delta.
  void text_delta(std::string text, std::vector<core::StreamPart>& out);

  std::optional<std::string> stream_usage_key_;
  bool include_raw_chunks_;
  bool text_open_ = false;
  bool reasoning_open_ = false;
  bool metadata_sent_ = false;
  bool errored_ = false;
  bool done_seen_ = false;  // "[DONE]" arrived
  bool refused_ = false;    // a refusal was streamed as the text; the Finish metadata says so
  core::Usage usage_;
  std::optional<UsageResponse> last_usage_record_;
  std::optional<core::FinishReason> finish_reason_;
  // The logprob entries of every piece so far, in order; null when pieces carried only nulls.
  std::optional<core::JsonValue> logprobs_;
  std::vector<PendingToolCall> tool_calls_;  // in the order first seen
  // Position in tool_calls_ by wire index: a delta finds its call in constant time, so a stream
  // with many calls stays linear in its size.
  std::unordered_map<std::uint64_t, std::size_t> tool_call_slot_;
};

// The part stream over `decoder`, whose first item (`first`: an event, a decoder error, or the end
// when empty) has already been taken and is handled before the decoder is read again. Every item is
// a StreamPart (failures are Error parts); after Finish the stream ends and releases the decoder.
// Owns everything it uses; refers to no model or call options. One consumer at a time.
core::StreamPartStreamPtr openai_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first, std::vector<core::Warning> warnings,
    std::optional<std::string> stream_usage_key, bool include_raw_chunks);

}  // namespace welko::providers::openai
