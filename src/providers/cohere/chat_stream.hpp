#pragma once
// Decoding a streamed Cohere v2 chat answer (one typed event per server-sent event, from
// "message-start" to "message-end") into provider-neutral stream parts.
//
// CohereStreamState is the synchronous core: it takes one event's data at a time and appends the
// parts it yields; cohere_chat_stream_events wraps it around an SSE decoder as a part stream.
// Parts: StreamStart; then per event as it comes (ResponseMetadata, Text*/Reasoning* by content
// index, ToolInput* and ToolCall, a Source per "citation-start", numbered as a whole reply numbers
// its citations); Finish last, whose provider metadata is {"cohere":{}}.
//
// The answer is complete only once a "message-end" arrived: a body (or a "[DONE]" data line) that
// ends before it is reported as one Error part, InvalidResponseData "stream ended before the
// response was complete", and a Finish "error", never as a quiet success. Any other failure (a
// decoder error, event data that does not read) is likewise one Error part and the failed Finish;
// nothing is read after it. Open text, reasoning and tool calls are not closed at the end.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "core/records/warning.hpp"
#include "providers/cohere/chat_wire.hpp"
#include "providers/sse_part_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers::cohere {

class CohereStreamState final : public SseChunkHandler {
 public:
  // Handles the data of one event. Returns false when reading must stop ("[DONE]", or an Error
  // part was appended); the caller then calls close().
  bool on_event(std::string_view data, std::vector<core::StreamPart>& out) override;
  // A decoder failure: an InvalidResponseData Error part with `message`; then close().
  void on_decoder_error(std::string message, std::vector<core::StreamPart>& out) override;
  // Nothing: close() tells a complete answer from a cut one ("[DONE]" before "message-end" is
  // cut too).
  void on_body_end(std::vector<core::StreamPart>&) override {}
  // The end: the early-end Error part when no "message-end" came and nothing failed yet, then
  // Finish.
  void close(std::vector<core::StreamPart>& out) override;

 private:
  struct ToolCallInProgress {
    std::string id;
    std::string name;
    std::string arguments;
  };

  void fail(core::CoreError error, std::vector<core::StreamPart>& out);
  void on_tool_call_start(const StreamEvent& event, std::vector<core::StreamPart>& out);

  bool thinking_open_ = false;
  bool failed_ = false;
  bool message_ended_ = false;
  std::size_t citations_ = 0;  // citations seen: the next Source is "citation-{citations_}"
  std::optional<ToolCallInProgress> current_tool_call_;
  std::optional<core::FinishReason> finish_reason_;
  std::optional<core::Usage> usage_;
};

// The input of a streamed tool call from its accumulated arguments: white space (Unicode) cut
// from both ends; nothing left gives {}; else the trimmed text as JSON, or, when that is not JSON,
// the whole untrimmed text as a string.
core::JsonValue cohere_stream_tool_input(std::string_view arguments);

// The part stream over `decoder`: StreamStart{warnings} first, Finish last; every item is a
// StreamPart (failures are Error parts). After Finish it ends and releases the decoder (and with it
// the response). Owns everything it uses. One consumer at a time.
core::StreamPartStreamPtr cohere_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::vector<core::Warning> warnings);

}  // namespace welko::providers::cohere
