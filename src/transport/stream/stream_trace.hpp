#pragma once
// StreamTrace: the layer right over a streamed response body. Passes every item through unchanged
// (no copy) and on the way: logs "stream_first_byte" (ttfb_ms), "stream_end" (chunks, duration_ms);
// stamps the response's request id on a body failure (an ApiCall item from the client); and, while
// recording, captures up to 1 MiB of the body and completes the exchange that connect_stream
// reported unfinalised (record_body_text): at the end with no error, at an error item with its
// display text, or with "abandoned" when destroyed before either.
//
// After the end or an error item it yields only the end and never reads the inner stream again.
// An Aborted item from the inner stream is the client's answer to a cancelled read (the layer above
// lost a race against a deadline or an abort): it is passed up without ending anything, so a stream
// cut short by a time-out is recorded as "abandoned" when it is dropped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "transport/request/exchange_hooks.hpp"
#include "transport/stream/stream_response.hpp"

namespace welko::transport {

class StreamTrace final : public core::AsyncStream<ByteChunk> {
 public:
  // `capture` is present only while recording. `start` is the instant connect_stream began.
  StreamTrace(ByteChunkStream inner, std::optional<std::string> request_id,
              std::chrono::steady_clock::time_point start, std::optional<StreamCapture> capture)
      : inner_(std::move(inner)),
        request_id_(std::move(request_id)),
        start_(start),
        capture_(std::move(capture)) {}
  ~StreamTrace() override;

  boost::asio::awaitable<std::optional<ByteChunk>> next() override;
  bool try_next(std::optional<ByteChunk>& item) override;
  core::WaitEnd wait_until(std::chrono::steady_clock::time_point deadline) override {
    return done_ ? core::WaitEnd::CannotWait : inner_->wait_until(deadline);
  }
  // While recording, the body read to its end completes the recorded exchange (one given up is
  // recorded "abandoned", which a replay passes over): worth the wait even where the connection
  // ends with the body.
  bool worth_reading_on() const override {
    return capture_.has_value() || inner_->worth_reading_on();
  }

 private:
  // What next() and try_next() do with an item of the inner stream.
  std::optional<ByteChunk> on_item(std::optional<ByteChunk> item);

  ByteChunkStream inner_;
  std::optional<std::string> request_id_;
  std::chrono::steady_clock::time_point start_;
  std::optional<StreamCapture> capture_;
  std::uint64_t chunks_ = 0;
  bool first_byte_seen_ = false;
  bool done_ = false;
};

}  // namespace welko::transport
