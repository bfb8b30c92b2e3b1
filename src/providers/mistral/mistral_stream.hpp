#pragma once
// Decoding a streamed Mistral answer (server-sent events whose data are chunk objects) into
// provider-neutral stream parts.
//
// MistralStreamState is the synchronous core, fed one event at a time; mistral_chat_stream_events
// runs it over the decoder as a part stream. Order: StreamStart (no warnings); per chunk
// ResponseMetadata (once), then per choice of the first answer (core::is_first_choice; with
// n > 1 the other answers are dropped, as a whole reply keeps its first choice) reasoning, text,
// every tool call whole (start, input, end, call) and, on a finish reason, the closing of the open
// part; at the end the open part closes and Finish comes last with provider metadata
// {"mistral": {}}. At most one of the text and the reasoning part is open: opening one closes the
// other. A failure after the start is one Error part; Finish then says "error" and carries no
// usage.
//
// Part ids: text "0" always; each reasoning part "rc-{unix nanos}", strictly increasing within a
// stream even when the clock has not moved.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "providers/chat_chunk_state.hpp"
#include "providers/mistral/mistral_wire.hpp"
#include "providers/sse_part_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::mistral {

// Nanoseconds since the Unix epoch; 0 before it.
using NanosClock = std::function<std::uint64_t()>;
std::uint64_t system_unix_nanos();

class MistralStreamState final : public ChatChunkStreamState {
 public:
  explicit MistralStreamState(NanosClock clock = system_unix_nanos) : clock_(std::move(clock)) {}

  void close(std::vector<core::StreamPart>& out) override;

 private:
  bool on_chunk_value(core::JsonValue& value, std::string_view data,
                      std::vector<core::StreamPart>& out) override;
  void on_chunk(StreamChunk& chunk, std::vector<core::StreamPart>& out);
  void end_text(std::vector<core::StreamPart>& out);
  void end_reasoning(std::vector<core::StreamPart>& out);
  std::string next_reasoning_id();

  NanosClock clock_;
  bool text_open_ = false;
  std::optional<std::string> reasoning_id_;  // set while a reasoning part is open
  std::uint64_t last_reasoning_nanos_ = 0;
  bool any_reasoning_id_ = false;
  bool metadata_sent_ = false;
  core::Usage usage_;
  std::optional<core::FinishReason> finish_reason_;
};

// The part stream over `decoder`, whose first item (`first`) the caller has already taken.
// Owns everything it uses; one consumer at a time.
core::StreamPartStreamPtr mistral_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first);

}  // namespace welko::providers::mistral
