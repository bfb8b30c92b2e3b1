#pragma once
// Decoding a streamed Gemini or Vertex answer (server-sent events whose data are StreamChunk
// objects) into provider-neutral stream parts.
//
// GeminiStreamState is the synchronous core: one event at a time, appending the parts it yields.
// Text and reasoning blocks are opened and closed as the parts switch between them (one open at a
// time); block ids ("0", "1", ...) and generated tool-call ids ("call-{n}") come from one counter;
// code execution and server tool calls are paired with their results across events; a grounding
// URL is sent once per stream. A failure (decoder, non-JSON data, wrong shape) is one Error part,
// then the closing parts and a Finish "error" with empty usage. A body that ends before any
// candidate carried a finish reason is a failure too ("stream ended before the response was
// complete"): the answer was cut, and must not read as a complete one. The exception is a prompt
// the service blocked ("promptFeedback" -> "blockReason", no candidate): that answer is complete,
// and ends with Finish "content-filter" whose raw reason is the block reason.
//
// gemini_chat_stream_events wraps it around an SSE decoder as a part stream.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "core/records/warning.hpp"
#include "providers/google/gemini_wire.hpp"
#include "providers/sse_part_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::google {

enum class GeminiFlavor : std::uint8_t {
  Gemini,  // reasoning blocks, signature and server-tool metadata under "google", files
  Vertex,  // thoughts are text, no part metadata; metadata key "googleVertex"
};

class GeminiStreamState final : public SseChunkHandler {
 public:
  explicit GeminiStreamState(GeminiFlavor flavor, std::optional<std::string> date = std::nullopt)
      : flavor_(flavor), date_(std::move(date)) {}

  // Handles one event's data text. Returns false when the stream must close now (an Error part
  // was appended); the caller then calls close().
  bool on_event(std::string_view data, std::vector<core::StreamPart>& out) override;
  // A decoder failure: an InvalidResponseData Error part with `message`. Then close().
  void on_decoder_error(std::string message, std::vector<core::StreamPart>& out) override;
  // The body ended: an Error part when no finish reason and no block reason was seen. Then
  // close().
  void on_body_end(std::vector<core::StreamPart>& out) override;
  // The closing sequence: ends the open block, appends Finish.
  void close(std::vector<core::StreamPart>& out) override;

 private:
  std::string_view key() const;
  std::string next_id() { return std::to_string(counter_++); }
  void error(core::CoreError error, std::vector<core::StreamPart>& out);
  void close_text(std::vector<core::StreamPart>& out);
  void close_reasoning(std::vector<core::StreamPart>& out);
  void on_candidate(Candidate& candidate, std::vector<core::StreamPart>& out);
  void on_part(const core::JsonValue& part, std::vector<core::StreamPart>& out);

  GeminiFlavor flavor_;
  std::optional<std::string> date_;
  std::optional<std::string> text_block_;
  std::optional<std::string> reasoning_block_;
  std::uint64_t counter_ = 0;
  std::uint64_t source_counter_ = 0;
  core::Usage usage_;
  std::optional<core::FinishReason> finish_reason_;
  // The six finish-metadata slots, in key order.
  std::optional<core::JsonValue> prompt_feedback_, grounding_metadata_, url_context_metadata_,
      safety_ratings_, usage_metadata_, finish_message_;
  std::set<std::string, std::less<>> emitted_urls_;
  std::optional<std::string> pending_code_;
  std::optional<std::string> pending_server_;
  bool metadata_sent_ = false;
  bool has_function_call_ = false;
  bool errored_ = false;
};

// The part stream over `decoder`: StreamStart (with `warnings`), the parts of each event, Finish.
// Every item is a StreamPart; after Finish the stream ends and releases the decoder. `date`: the
// response's "date" header, the Vertex stream's ResponseMetadata timestamp. Owns everything it
// uses; one consumer at a time.
core::StreamPartStreamPtr gemini_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder, GeminiFlavor flavor,
    std::vector<core::Warning> warnings, std::optional<std::string> date);

}  // namespace welko::providers::google
