#include "engine/transcription/session_driver.hpp"
#include "core/runtime/race.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace welko::engine {

namespace {

namespace asio = boost::asio;
using core::race_operators::operator||;

// One offer: true when queued, false when the consumer is gone, nullopt when the queue is full.
std::optional<bool> offer(SessionPartsQueue& q, SessionPartItem& item) {
  switch (q.try_push(item)) {
    case SessionPartsQueue::Offer::Queued:
      return true;
    case SessionPartsQueue::Offer::Gone:
      return false;
    case SessionPartsQueue::Offer::Full:
      break;
  }
  return std::nullopt;
}

// Delivers one item. `offer_first`: a plain offer before looking at the token (parts and the
// error of do_stream); otherwise the race from the start (an error item of the stream). False
// when the driver must end (consumer gone, token cancelled).
asio::awaitable<bool> deliver(SessionPartsQueue& q, const core::AbortSignal& token,
                              SessionPartItem item, bool offer_first) {
  if (offer_first) {
    if (auto settled = offer(q, item)) co_return *settled;
  }
  for (;;) {
    if (token.cancelled()) co_return false;
    // Operands first: g++ 12 mishandles temporaries with destructors in an awaited expression.
    auto cancelled = token.wait();
    auto room = q.async_wait_room(asio::use_awaitable);
    co_await (std::move(cancelled) || std::move(room));
    if (token.cancelled()) co_return false;
    if (auto settled = offer(q, item)) co_return *settled;
  }
}

asio::awaitable<void> drive(std::shared_ptr<core::Transcriber> model,
                            core::TranscriptionStreamOptions options,
                            std::shared_ptr<SessionPartsQueue> parts, core::AbortSignal token) {
  // Closes the sending side however the driver ends (also when its frame is destroyed).
  struct CloseOnExit {
    SessionPartsQueue* q;
    ~CloseOnExit() { q->close_sender(); }
  } close_on_exit{parts.get()};
  auto opened = co_await model->do_stream(std::move(options));
  if (!opened.ok()) {
    // The item is built before the awaited call (g++ 12 and temporaries in co_await).
    SessionPartItem error(std::move(opened).error());
    co_await deliver(*parts, token, std::move(error), true);
    co_return;
  }
  core::AsyncStreamPtr<core::TranscriptionStreamItem> stream = std::move(opened->stream);
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!item->ok()) {
      SessionPartItem error(std::move(*item).error());
      co_await deliver(*parts, token, std::move(error), false);
      break;
    }
    SessionPartItem text(core::serialize_transcription_stream_part(item->value()));
    if (!co_await deliver(*parts, token, std::move(text), true)) break;
  }
}

}  // namespace

std::shared_ptr<core::DetachedProducer> spawn_transcription_session(
    std::shared_ptr<core::Transcriber> model, core::TranscriptionStreamOptions options,
    std::shared_ptr<SessionPartsQueue> parts, core::AbortSignal driver_token) {
  options.abort_signal = driver_token;
  return core::DetachedProducer::spawn(
      drive(std::move(model), std::move(options), std::move(parts), std::move(driver_token)));
}

}  // namespace welko::engine
