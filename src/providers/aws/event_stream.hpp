#pragma once
// The AWS event-stream framing (application/vnd.amazon.eventstream) of a response body held whole
// in memory: length-prefixed messages, each with a prelude CRC-32, string headers and a message
// CRC-32. Only the headers a reader of Bedrock streams needs are kept.
//
// Pure; callable from any thread. Offsets are 64-bit throughout, so a body of any size is walked
// without wrapping.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welko::providers::aws {

// One decoded message. Texts are the header values and payload as UTF-8, each invalid sequence
// replaced by U+FFFD; a header that is missing gives empty text. When a message repeats a header,
// the last value wins.
struct EventStreamFrame {
  std::string message_type;  // ":message-type" ("event", "exception", "error")
  std::string event_type;    // ":event-type"
  std::string payload;
  // Carried by exception and error messages, read so that a failure can be reported.
  std::string exception_type;  // ":exception-type"
  std::string error_code;      // ":error-code"
  std::string error_message;   // ":error-message"
};

struct DecodedEventStream {
  std::vector<EventStreamFrame> frames;  // the messages accepted, in order
  // Present when decoding stopped before the end of the buffer: the offset of the first message
  // that could not be accepted (cut off, a bad length, a checksum mismatch, or trailing bytes too
  // few to form a message). Absent when every byte belonged to a whole message.
  std::optional<std::uint64_t> stopped_at;
  std::uint64_t total = 0;  // the buffer's length
};

// Splits `body` into messages from the front. Never fails: decoding stops at the first message it
// cannot accept and returns the ones before it, with the stop offset. A header of a type other
// than boolean (0, 1) or string (7) ends the reading of that message's headers (those before it
// count) but not of the message.
DecodedEventStream decode_event_stream(std::string_view body);

// The CRC-32 of ISO-HDLC (zlib's and gzip's), as the framing uses it.
std::uint32_t event_stream_crc32(std::string_view bytes);

}  // namespace welko::providers::aws
