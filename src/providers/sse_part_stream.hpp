#pragma once
// A part stream over server-sent events, for the chat adapters whose decoding is a synchronous
// state machine fed one event at a time (Anthropic, Gemini/Vertex, Cohere, xAI, Mistral).
//
// The adapter supplies an SseChunkHandler (its state machine); sse_part_stream drives it: the
// first item (when the adapter already read it, to check for an error before answering
// do_stream), then the decoder's items, each turned into the parts it yields, and each part
// handed out before the next item is read. The driver owns the premature end, decoder errors and
// the closing sequence, and releases the decoder (and the response behind it) once closed, or,
// after the protocol's own last event, once the rest of the body is read (see sse_part_stream).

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
  // now: at the protocol's last event ("[DONE]", Anthropic's message_stop), which appends no Error
  // part, or after a failure, which appends one. The driver tells the two apart by that part.
  virtual bool on_event(std::string_view data, std::vector<core::StreamPart>& out) = 0;
  // A decoder failure with its display text (oversized frame, bad UTF-8, body read failure).
  virtual void on_decoder_error(std::string message, std::vector<core::StreamPart>& out) = 0;
  // The body ended without the handler having asked to close (nothing was said to be complete
  // yet: most adapters append an Error part here).
  virtual void on_body_end(std::vector<core::StreamPart>& out) = 0;
  // The closing sequence; the last part it appends is Finish.
  virtual void close(std::vector<core::StreamPart>& out) = 0;
};

// The part stream. `start` holds the parts handed out before any event (StreamStart). `first` is
// the item the adapter already took from `decoder` (an event, a decoder error, or the end when
// empty). Every item is a StreamPart: failures are Error parts. After Finish the stream ends and
// releases the decoder (and the response behind it). When the handler closed at the protocol's
// last event, the rest of the body is read to its end: what has arrived already before Finish is
// handed out (no wait), the rest by the read after Finish, which waits at most a short grace
// (100 ms) for a server that sends the body's end a little later; so a consumer that has what it
// wants at Finish reads once more (a response read to its end leaves its connection to the next
// call, where one given up early is closed, and a recorded attempt is complete). That wait blocks
// the thread that drives the stream's context where the body can be waited for so
// (core::AsyncStream::wait_until), with no timer, and ends early when a signal handler raises
// (not for one that returns); else it races a
// timer. No wait at all where reading on keeps nothing (core::AsyncStream::worth_reading_on: a
// connection that closes with the body): what has arrived is taken, and the response goes before
// Finish is handed out. Owns everything; one consumer at a time.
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
