#pragma once
// StreamTimeouts: the outermost layer of a streamed body when the call has a time-out or an abort
// signal. Enforces, from the start instant of send_streaming:
//   - first_chunk_ms: until the first chunk ("first chunk timeout"; the connect counts against it),
//   - chunk_ms: each gap after a chunk, counted from when it was handed on ("chunk idle timeout"),
//   - total_ms: the whole stream ("total timeout"),
// and the abort signal (an Aborted item). Each ends the stream with one item, then the end.
//
// Bias, on every read: an abort already fired wins over everything; then a deadline already passed
// wins over a chunk already buffered (the inner stream is not read); of two equal deadlines the
// first-chunk or idle one is named. While waiting, the read races one timer (re-armed only when the
// deadline changes) and the abort signal; the abort is checked again after the race, so an abort
// that fires together with a chunk still wins, and so is the deadline: a chunk read once the
// deadline has passed (a consumer that asks again too late, when the stream is driven by its
// reads) yields the time-out. The inner stream stays owned until this layer is destroyed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/records/generate_options.hpp"
#include "core/runtime/abort_signal.hpp"
#include "transport/stream/stream_response.hpp"

namespace welko::transport {

class StreamTimeouts final : public core::AsyncStream<ByteChunk> {
 public:
  // `timeouts` must have passed validate_timeouts (every deadline representable from `start`).
  StreamTimeouts(const core::TimeoutConfiguration& timeouts,
                 std::chrono::steady_clock::time_point start, ByteChunkStream inner,
                 std::optional<core::AbortSignal> abort)
      : timeouts_(timeouts), start_(start), inner_(std::move(inner)), abort_(std::move(abort)) {}

  boost::asio::awaitable<std::optional<ByteChunk>> next() override;

 private:
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::string_view reason;
  };
  std::optional<Deadline> current_deadline() const;
  std::optional<ByteChunk> on_inner(std::optional<ByteChunk> item);

  core::TimeoutConfiguration timeouts_;
  std::chrono::steady_clock::time_point start_;
  ByteChunkStream inner_;
  std::optional<core::AbortSignal> abort_;
  std::optional<std::chrono::steady_clock::time_point> last_chunk_at_;
  std::unique_ptr<boost::asio::steady_timer> timer_;  // created on first use
  std::optional<std::chrono::steady_clock::time_point> armed_at_;
  bool awaiting_first_chunk_ = true;
  bool done_ = false;
};

}  // namespace welko::transport
