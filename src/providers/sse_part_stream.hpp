#pragma once
// A part stream over server-sent events, for the chat adapters whose decoding is a synchronous
// state machine fed one event at a time (Anthropic, Gemini/Vertex, Cohere, xAI, Mistral).
//
// The adapter supplies an SseChunkHandler (its state machine); sse_part_stream drives it: the
// first item (when the adapter already read it, to check for an error before answering
// do_stream), then the decoder's items, each turned into the parts it yields, and each part
// handed out before the next item is read. The driver owns the premature end, decoder errors and
// the closing sequence, and releases the decoder (and the response behind it) once closed (or once
// drained, for a handler that asks for it).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::providers {

class SseChunkHandler {
 public:
  virtual ~SseChunkHandler() = default;
  // The data of one event. Appends the parts it yields; returns false when the stream must close
  // now ("[DONE]", or an Error part was appended).
  virtual bool on_event(std::string_view data, std::vector<core::StreamPart>& out) = 0;
  // A decoder failure with its display text (oversized frame, bad UTF-8, body read failure).
  virtual void on_decoder_error(std::string message, std::vector<core::StreamPart>& out) = 0;
  // The body ended without the handler having asked to close (nothing was said to be complete
  // yet: most adapters append an Error part here).
  virtual void on_body_end(std::vector<core::StreamPart>& out) = 0;
  // The closing sequence; the last part it appends is Finish.
  virtual void close(std::vector<core::StreamPart>& out) = 0;
  // Asked once after close(): true to read the rest of the body to its end before releasing the
  // response (after a terminator such as "[DONE]", so that a recorded attempt is complete rather
  // than abandoned). The driver gives a server that keeps the body open a short grace, then
  // releases the response as usual.
  virtual bool drain_after_close() const { return false; }
};

// The part stream. `start` holds the parts handed out before any event (StreamStart). `first` is
// the item the adapter already took from `decoder` (an event, a decoder error, or the end when
// empty). Every item is a StreamPart: failures are Error parts. After Finish the stream ends and
// releases the decoder (and the response behind it). Owns everything; one consumer at a time.
core::StreamPartStreamPtr sse_part_stream(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first, std::vector<core::StreamPart> start,
    std::unique_ptr<SseChunkHandler> handler);

// The same for an adapter that read nothing before answering: the first item comes from `decoder`.
core::StreamPartStreamPtr sse_part_stream(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::vector<core::StreamPart> start, std::unique_ptr<SseChunkHandler> handler);

// The Finish part most adapters close with: after a failure, reason "error" and no usage (the call
// did not complete, so counts read before the failure are not reported); otherwise `reason`
// ("stop" when the service gave none) with `usage`. `provider_metadata` is set either way.
core::StreamPart::Finish stream_finish(bool failed, std::optional<core::FinishReason> reason,
                                       core::Usage usage,
                                       std::optional<core::JsonValue> provider_metadata);

// Error text of a stream whose body ended before the service said it was complete.
inline constexpr std::string_view kStreamEndedEarly =
    "stream ended before the response was complete";

}  // namespace welko::providers
