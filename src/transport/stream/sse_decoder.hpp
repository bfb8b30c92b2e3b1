#pragma once
// Server-sent events: SseFramer cuts frames out of body bytes at blank lines ("\n\n", else
// "\r\n\r\n"), bounds a frame's size, checks it is UTF-8 and parses its fields; SseDecoder runs it
// over a ByteChunkStream. Only frames that carry a "data" line become events.
//
// Linear in the input however it is chunked: bytes already searched for a boundary are not searched
// again, and consumed frames are dropped from the buffer lazily (amortised), so a large frame fed
// one byte per chunk costs the same as one fed whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/runtime/async_stream.hpp"
#include "transport/stream/stream_response.hpp"

namespace welko::transport {

// The largest frame every streaming adapter accepts. Gemini and Vertex send a generated image as
// one event of well over 1 MiB (1.3 MB recorded for one PNG), so the bound stands far above that.
// The bound only keeps a server that never sends a blank line from growing the buffer without end;
// a frame is at most this plus one chunk, below the 256 MiB whole-body cap.
inline constexpr std::size_t kMaxSseFrameBytes = 64 * 1024 * 1024;

struct SseEvent {
  std::string data;  // "data" lines joined by "\n"
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::optional<std::uint64_t> retry;

  bool operator==(const SseEvent&) const = default;
};

enum class SseErrorKind : std::uint8_t { FrameTooLarge, InvalidUtf8, Stream };

struct SseError {
  SseErrorKind kind = SseErrorKind::FrameTooLarge;
  // InvalidUtf8: the decoder's text ("invalid utf-8 sequence of 1 bytes from index 3");
  // Stream: the CoreError's display text.
  std::string detail;
  std::string frame;  // InvalidUtf8: the frame's bytes

  bool operator==(const SseError&) const = default;
};

// "SSE frame exceeded maximum allowed size", "utf-8 decode error: {}", "stream error: {}".
std::string sse_error_display(const SseError& error);

using SseItem = std::variant<SseEvent, SseError>;

// Position and separator length of the first "\n\n" in `buffer`, else of the first "\r\n\r\n".
std::optional<std::pair<std::size_t, std::size_t>> find_sse_frame_boundary(std::string_view buffer);

// Parses one frame's text. The flag tells whether any "data" line was seen.
std::pair<SseEvent, bool> parse_sse_frame(std::string_view frame);

// The synchronous core. push() appends bytes; next_item() yields the next event or error that the
// buffered bytes hold, or nothing when more input is needed. Not thread-safe.
class SseFramer {
 public:
  explicit SseFramer(std::size_t max_frame = kMaxSseFrameBytes) : max_frame_(max_frame) {}

  void push(std::string_view chunk);
  std::optional<SseItem> next_item();
  // Bytes buffered and not yet framed.
  std::size_t buffered() const { return buf_.size() - head_; }

 private:
  // Finds the next boundary at or after head_, resuming where earlier searches stopped.
  std::optional<std::pair<std::size_t, std::size_t>> find_boundary();
  void consume_to(std::size_t pos);

  std::size_t max_frame_;
  std::string buf_;
  std::size_t head_ = 0;          // start of the unframed bytes in buf_
  std::size_t lf_scanned_ = 0;    // no "\n\n" starts in [head_, lf_scanned_ - 1)
  std::size_t crlf_scanned_ = 0;  // no "\r\n\r\n" starts in [head_, crlf_scanned_ - 3)
};

// An SSE event stream over a body. The inner stream's error becomes one SseError of kind Stream;
// whether to stop after an error is the consumer's choice (the decoder stays usable). Bytes left
// without a closing blank line at the end of the body are dropped. Owns the inner stream;
// destroying it releases the body. One consumer at a time.
class SseDecoder final : public core::AsyncStream<SseItem> {
 public:
  explicit SseDecoder(ByteChunkStream inner, std::size_t max_frame = kMaxSseFrameBytes)
      : inner_(std::move(inner)), framer_(max_frame) {}

  boost::asio::awaitable<std::optional<SseItem>> next() override;
  // The events the bytes at hand hold (what the inner stream has without waiting), as next()
  // would yield them.
  bool try_next(std::optional<SseItem>& item) override;
  core::WaitEnd wait_until(std::chrono::steady_clock::time_point deadline) override {
    return ended_ ? core::WaitEnd::CannotWait : inner_->wait_until(deadline);
  }
  bool worth_reading_on() const override { return inner_->worth_reading_on(); }

 private:
  // What next() and try_next() do with a chunk of the inner stream: an item to yield (an
  // error), or none (the bytes were buffered, or the end noted).
  std::optional<SseItem> take(std::optional<ByteChunk> chunk);

  ByteChunkStream inner_;
  SseFramer framer_;
  bool ended_ = false;
};

}  // namespace welko::transport
