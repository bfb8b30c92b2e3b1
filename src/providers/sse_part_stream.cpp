#include "providers/sse_part_stream.hpp"
#include "core/runtime/race.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace welko::providers {
namespace {

using core::race_operators::operator||;

// How long the read after Finish waits for a body's end that the server sends late. Giving up
// costs the next call to that host a new connection: a TCP and a TLS handshake, two round trips,
// tens of milliseconds to a service's nearby edge, about 100 ms across a continent. A wait as
// long as giving up costs spends at most twice what the better choice would have, whenever the
// end comes (the rent-or-buy rule); a longer one only risks more, and the wait holds up whoever
// waits for the stream's end (inside consume_stream_text, the interpreter lock with it). The
// OpenAI SDK's async client drains for 100 ms too.
constexpr std::chrono::milliseconds kDrainGrace{100};

bool holds_error(const std::vector<core::StreamPart>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const core::StreamPart& p) {
    return std::holds_alternative<core::StreamPart::Error>(p.value);
  });
}

class SsePartStream final : public core::StreamPartStream {
 public:
  // `first_taken`: whether `first` is the decoder's first item, already taken by the adapter.
  SsePartStream(std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder, bool first_taken,
                std::optional<transport::SseItem> first, std::vector<core::StreamPart> start,
                std::unique_ptr<SseChunkHandler> handler)
      : decoder_(std::move(decoder)),
        first_(std::move(first)),
        first_pending_(first_taken),
        handler_(std::move(handler)),
        pending_(std::move(start)) {}

  boost::asio::awaitable<std::optional<core::Result<core::StreamPart>>> next() override {
    while (head_ == pending_.size()) {
      pending_.clear();
      head_ = 0;
      if (closed_) {
        if (decoder_) co_await drain();
        co_return std::nullopt;
      }
      std::optional<transport::SseItem> item;
      if (first_pending_) {
        first_pending_ = false;
        item = std::move(first_);
      } else {
        item = co_await decoder_->next();
      }
      bool keep_going = false;
      bool at_protocol_end = false;
      if (!item) {
        handler_->on_body_end(pending_);
      } else if (auto* event = std::get_if<transport::SseEvent>(&*item)) {
        keep_going = handler_->on_event(event->data, pending_);
        at_protocol_end = !keep_going && !holds_error(pending_);
      } else {
        handler_->on_decoder_error(
            transport::sse_error_display(std::get<transport::SseError>(*item)), pending_);
      }
      if (!keep_going) {
        handler_->close(pending_);
        closed_ = true;
        // After a failure the rest of the body is of no use: the response goes at once. After the
        // last event it is read on, or the connection would be closed instead of kept: what has
        // arrived now, mostly the body's end itself, which releases the response with its
        // connection kept before Finish is handed out; the rest, if any, by the read after Finish
        // (drain()). A connection that ends with the body anyway (Connection: close, HTTP/1.0,
        // a body ended by the close) is not waited for: what has arrived is taken (a recorded
        // body is whole when its end is in), and the response goes at once.
        if (at_protocol_end) {
          take_at_hand();
          if (decoder_ && !decoder_->worth_reading_on()) decoder_.reset();
        } else {
          decoder_.reset();  // releases the response
        }
      }
    }
    co_return core::Result<core::StreamPart>(std::move(pending_[head_++]));
  }

 private:
  // Reads on what has arrived of the body past the protocol's last event, dropping it, without
  // waiting. Releases the response at its end (the connection then kept) or at a failure (closed
  // with it); keeps it while the rest is still to come. Never throws: without memory to read on,
  // the response goes (its connection closed).
  void take_at_hand() noexcept {
    try {
      std::optional<transport::SseItem> item;
      while (decoder_) {
        if (!decoder_->try_next(item)) return;
        if (!item || !std::holds_alternative<transport::SseEvent>(*item)) decoder_.reset();
      }
    } catch (...) {
      decoder_.reset();
    }
  }

  // The rest of the body read to its end (a server ends it right away after its last event, or a
  // moment later); one that keeps it open is given kDrainGrace, then the response is released as
  // usual, closing the connection. The wait is the body's own blocking wait on this thread where
  // it has one (a stream driven by its consumer, a blocking call), else a race with a timer. A
  // signal handler that raises during the blocking wait (Ctrl-C) ends it: the response goes, its
  // connection closed, and whoever drives this stream raises the exception at once. After one
  // that returns the wait goes on to the same deadline.
  boost::asio::awaitable<void> drain() {
    take_at_hand();
    if (!decoder_) co_return;
    // The rest is still to come, and the wait below blocks this thread: whoever runs this stream
    // gets control back first, so that what is ready for its reader (the Finish part just handed
    // out) reaches it now and not after the wait.
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    for (;;) {
      take_at_hand();
      if (!decoder_) co_return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      const core::WaitEnd waited = decoder_->wait_until(deadline);
      if (waited == core::WaitEnd::Interrupted) break;
      if (waited == core::WaitEnd::CannotWait) {
        co_await drain_racing_a_timer(deadline);
        break;
      }
    }
    decoder_.reset();
  }

  boost::asio::awaitable<void> drain_racing_a_timer(
      std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    while (decoder_) {
      // Named operands: g++ 12 mishandles temporaries inside a co_await expression.
      auto read = decoder_->next();
      auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto race = std::move(read) || std::move(wait);
      auto r = co_await std::move(race);
      if (r.index() == 1) break;
      const std::optional<transport::SseItem>& rest = std::get<0>(r);
      if (!rest || !std::holds_alternative<transport::SseEvent>(*rest)) break;
    }
  }

  std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder_;
  std::optional<transport::SseItem> first_;
  bool first_pending_;
  bool closed_ = false;
  std::unique_ptr<SseChunkHandler> handler_;
  std::vector<core::StreamPart> pending_;
  std::size_t head_ = 0;
};

}  // namespace

core::StreamPart::Finish stream_finish(bool failed, std::optional<core::FinishReason> reason,
                                       core::Usage usage,
                                       std::optional<core::JsonValue> provider_metadata) {
  core::StreamPart::Finish finish;
  if (failed) {
    finish.finish_reason = core::FinishReason{core::UnifiedFinishReason::Error, std::nullopt};
  } else {
    finish.finish_reason = reason
                               ? std::move(*reason)
                               : core::FinishReason{core::UnifiedFinishReason::Stop, std::nullopt};
    finish.usage = std::move(usage);
  }
  finish.provider_metadata = std::move(provider_metadata);
  return finish;
}

core::StreamPartStreamPtr sse_part_stream(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first, std::vector<core::StreamPart> start,
    std::unique_ptr<SseChunkHandler> handler) {
  return std::make_unique<SsePartStream>(std::move(decoder), true, std::move(first),
                                         std::move(start), std::move(handler));
}

core::StreamPartStreamPtr sse_part_stream(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::vector<core::StreamPart> start, std::unique_ptr<SseChunkHandler> handler) {
  return std::make_unique<SsePartStream>(std::move(decoder), false, std::nullopt, std::move(start),
                                         std::move(handler));
}

}  // namespace welko::providers
