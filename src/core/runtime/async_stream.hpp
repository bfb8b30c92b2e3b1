#pragma once
// AsyncStream<T>: a pull stream of items produced asynchronously (HTTP body chunks, SSE events,
// stream parts). next() yields the next item or nullopt at the end; after the end it keeps
// yielding nullopt. One consumer at a time: never call next() while another next() is pending.
// Destroying the stream releases what it holds (a transfer in flight is cancelled).
//
// try_next() and wait_until() serve a consumer that reads on past what it wants (the rest of an
// HTTP body after the protocol's last event, so that its connection is kept) without a coroutine
// frame or a timer per read: what has arrived is taken at once, and the one wait, when the rest
// has not arrived, is a blocking wait on the calling thread. A stream that cannot do either says
// so (the defaults), and the consumer falls back to next().

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace welko::core {

template <class T>
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  virtual boost::asio::awaitable<std::optional<T>> next() = 0;

  // Takes the next item when it is at hand without waiting: true with `item` set as next() would
  // yield it (empty at the end). False, `item` untouched, when next() would have to wait, and
  // always from a stream that cannot tell (the default). Never waits; not while a next() is
  // pending. (An out-parameter: a stream of an incomplete item type must not need the type.)
  virtual bool try_next(std::optional<T>& /*item*/) { return false; }

  // Blocks the calling thread until try_next() may find an item, or `deadline` passes: true then
  // (whichever it was). False at once when this stream cannot wait that way here (the default; a
  // source driven by another thread, or a caller that must not block): the caller waits with
  // next() instead. Meant for a short wait that nothing else of the caller's thread waits on.
  virtual bool wait_until(std::chrono::steady_clock::time_point /*deadline*/) { return false; }
};

template <class T>
using AsyncStreamPtr = std::unique_ptr<AsyncStream<T>>;

}  // namespace welko::core
