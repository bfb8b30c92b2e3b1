#pragma once
// StreamTimeouts: the outermost layer of a streamed body when the call has a time-out or an abort
// signal. Enforces, from the start instant of send_streaming:
//   - first_chunk_ms: until the first chunk ("first chunk timeout"; the connect counts against it),
//   - chunk_ms: each wait for a chunk, counted from when its reader asks ("chunk idle timeout"),
//   - total_ms: the whole stream ("total timeout"), a bound on the whole call, pauses included,
// and the abort signal (an Aborted item). Each ends the stream with one item, then the end.
//
// The first-chunk and idle limits measure the server's silence only: time in which the stream
// waits on the network with nothing received. A reader's time between two reads is not counted
// (the clock starts when it asks), nor, for a stream driven by its consumer
// (core::DrivenProducer), the time in which the consumer leaves the stream's context undriven
// (core::DrivePauses): what the server sent meanwhile waits in the socket, and a pause never times
// the stream out. A chunk that arrived is handed on whatever the clock says then: bytes received
// are never a first-chunk or idle time-out. The total limit keeps counting through pauses, and a
// chunk read once it has passed yields the total time-out.
//
// Bias, on every read: an abort already fired wins over everything; then a deadline already passed
// wins over reading (the inner stream is not read); of two equal deadlines the first-chunk or idle
// one is named. While waiting, the read races one timer (re-armed only when the deadline changes)
// and the abort signal; the abort is checked again after the race, so an abort that fires together
// with a chunk still wins. A timer that fires before its deadline (the deadline moved later by a
// pause) cancels the read, which takes nothing, and the read starts again. The inner stream stays
// owned until this layer is destroyed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/records/generate_options.hpp"
#include "core/runtime/abort_signal.hpp"
#include "core/runtime/drive_pauses.hpp"
#include "transport/stream/stream_response.hpp"

namespace welko::transport {

class StreamTimeouts final : public core::AsyncStream<ByteChunk> {
 public:
  // `timeouts` must have passed validate_timeouts (every deadline representable from `start`).
  // `undriven_at_start`: the undriven time of the stream's context at `start`
  // (core::undriven_time); pauses after it move the first-chunk deadline later.
  StreamTimeouts(const core::TimeoutConfiguration& timeouts,
                 std::chrono::steady_clock::time_point start, ByteChunkStream inner,
                 std::optional<core::AbortSignal> abort,
                 std::chrono::steady_clock::duration undriven_at_start = {})
      : timeouts_(timeouts),
        start_(start),
        undriven_at_start_(undriven_at_start),
        inner_(std::move(inner)),
        abort_(std::move(abort)) {}

  boost::asio::awaitable<std::optional<ByteChunk>> next() override;
  // What has arrived, under the same bias as next(); nothing at hand after a wait_until that ran
  // to this layer's own deadline yields that time-out, as next() would.
  bool try_next(std::optional<ByteChunk>& item) override;
  // The inner stream's wait, ending no later than this layer's deadline, the idle clock counted
  // from now (the reader asks now).
  core::WaitEnd wait_until(std::chrono::steady_clock::time_point deadline) override;
  bool worth_reading_on() const override { return inner_->worth_reading_on(); }

 private:
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::string_view reason;
  };
  std::optional<Deadline> current_deadline(std::chrono::steady_clock::time_point now) const;
  std::optional<ByteChunk> on_inner(std::optional<ByteChunk> item);
  // Ends the stream with the time-out named `reason`, its last item; the timer goes.
  ByteChunk timed_out(std::string_view reason);
  // Whether the total limit, when there is one, has passed.
  bool past_total() const;

  core::TimeoutConfiguration timeouts_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration undriven_at_start_;
  ByteChunkStream inner_;
  std::optional<core::AbortSignal> abort_;
  // The idle clock: when the current wait for a chunk began, and the undriven time then.
  std::chrono::steady_clock::time_point idle_from_;
  std::chrono::steady_clock::duration undriven_at_idle_from_{};
  std::unique_ptr<boost::asio::steady_timer> timer_;  // created on first use
  core::DrivePauses* pauses_ = nullptr;  // of timer_'s context (null: nothing pauses it)
  std::optional<std::chrono::steady_clock::time_point> armed_at_;
  bool awaiting_first_chunk_ = true;
  bool done_ = false;
  bool waited_ = false;  // a wait_until bounded by this layer's deadline, with nothing taken since
};

}  // namespace welko::transport
