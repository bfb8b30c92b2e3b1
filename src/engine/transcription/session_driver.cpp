#include "engine/transcription/session_driver.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "core/runtime/race.hpp"

namespace welko::engine {

namespace {

namespace asio = boost::asio;
using core::race_operators::operator||;

using ItemKind = SessionPartsQueue::Item;

// One offer: true when queued, false when the consumer is gone, nullopt when the queue is full.
std::optional<bool> offer(SessionPartsQueue& q, SessionPartItem& item, ItemKind kind) {
  switch (q.try_push(item, kind)) {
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
// when the driver must end (consumer gone, token cancelled). `kind`: Failure for the session's
// failure, already kept (see fail()); Last for the Finish part, which brings the end with it.
asio::awaitable<bool> deliver(SessionPartsQueue& q, const core::AbortSignal& token,
                              SessionPartItem item, bool offer_first, ItemKind kind) {
  if (offer_first) {
    if (auto settled = offer(q, item, kind)) co_return *settled;
  }
  for (;;) {
    if (token.cancelled()) co_return false;
    // Operands first: g++ 12 mishandles temporaries with destructors in an awaited expression.
    auto cancelled = token.wait();
    auto room = q.async_wait_room(asio::use_awaitable);
    co_await (std::move(cancelled) || std::move(room));
    if (token.cancelled()) co_return false;
    if (auto settled = offer(q, item, kind)) co_return *settled;
  }
}

// Keeps the error that ends the session as its failure, then delivers it as its last item: the
// session's other calls (an audio push) report it too, without making it anew. Kept before it
// finds room: behind parts that a slow reader has left in a full queue, it may wait for long,
// and a push meanwhile must not be taken by a session that has failed. Not kept when it would
// not be delivered: a session closed before its stream's error came ended as asked (that error
// is then most often the abort itself).
asio::awaitable<void> fail(SessionPartsQueue& q, const core::AbortSignal& token,
                           core::CoreError error, bool offer_first) {
  // The copy is made here, where memory may still run out (the driver then ends abandoned).
  auto failure = std::make_shared<const SessionPartItem>(error);
  SessionPartItem item(std::move(error));
  if (offer_first || !token.cancelled()) q.keep_failure(std::move(failure));
  co_await deliver(q, token, std::move(item), offer_first, ItemKind::Failure);
}

asio::awaitable<void> drive(std::shared_ptr<core::Transcriber> model,
                            core::TranscriptionStreamOptions options,
                            std::shared_ptr<SessionPartsQueue> parts, core::AbortSignal token) {
  // Ends the sending side however the driver ends. Only a driver that got to its end closes it;
  // one that ends by an exception (std::bad_alloc: a frame, a part's text), or whose frames are
  // destroyed unfinished (a handler of its that threw), abandons it, and the consumer reads the
  // out-of-memory error after the parts already queued: never an end that looks complete.
  struct EndOnExit {
    SessionPartsQueue* q;
    bool finished = false;
    ~EndOnExit() {
      if (finished) {
        q->close_sender();
      } else {
        q->abandon_sender();
      }
    }
  } end{parts.get()};
  auto opened = co_await model->do_stream(std::move(options));
  if (!opened.ok()) {
    // The error is taken out before the awaited call (g++ 12 and temporaries in co_await).
    core::CoreError error = std::move(opened).error();
    co_await fail(*parts, token, std::move(error), true);
    end.finished = true;
    co_return;
  }
  core::AsyncStreamPtr<core::TranscriptionStreamItem> stream = std::move(opened->stream);
  // Set once the Finish part is queued: the session's end went with it (a reader polling right
  // after Finish must find the end, not an empty queue while the model still closes its socket).
  // The stream is still read to its end (or its error, which ends it too), so that the model
  // closes its connection as it would; whatever it yields meanwhile is dropped: nothing follows
  // the end.
  bool ended = false;
  for (;;) {
    auto item = co_await stream->next();
    if (!item || (ended && !item->ok())) break;
    if (ended) continue;
    if (!item->ok()) {
      core::CoreError error = std::move(*item).error();
      co_await fail(*parts, token, std::move(error), false);
      break;
    }
    const bool finish =
        std::holds_alternative<core::TranscriptionStreamPart::Finish>(item->value().value);
    SessionPartItem text(core::serialize_transcription_stream_part(item->value()));
    if (!co_await deliver(*parts, token, std::move(text), true,
                          finish ? ItemKind::Last : ItemKind::Part)) {
      break;
    }
    ended = finish;
  }
  end.finished = true;
}

}  // namespace

std::shared_ptr<core::DetachedProducer> spawn_transcription_session(
    std::shared_ptr<core::Transcriber> model, core::TranscriptionStreamOptions options,
    std::shared_ptr<SessionPartsQueue> parts, core::AbortSignal driver_token) {
  options.abort_signal = driver_token;
  // A handler of the driver's that threw may have left it waiting for good (an operation that
  // never completes): the abort ends the model's waits, which lets the driver unwind and close
  // its socket, and the consumer learns of the failure at once. The abort comes first, so that a
  // consumer that has seen the failure finds the session aborted.
  auto on_handler_failure = [parts, driver_token]() noexcept {
    driver_token.cancel();
    parts->abandon_sender();
  };
  return core::DetachedProducer::spawn(
      drive(std::move(model), std::move(options), parts, driver_token), on_handler_failure);
}

}  // namespace welko::engine
