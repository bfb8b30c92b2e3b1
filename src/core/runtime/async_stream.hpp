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
// so (the defaults), and the consumer falls back to next(). worth_reading_on() tells whether such
// a read on keeps anything at all.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace welko::core {

// How AsyncStream::wait_until ended.
enum class WaitEnd {
  Ready,       // try_next() may find an item, or the deadline passed
  CannotWait,  // the stream cannot wait so here: the caller waits with next() instead
  // A signal's handler raised during the wait (Ctrl-C's KeyboardInterrupt, say; see
  // core::signal_check_raised): the caller gives the rest up now rather than wait on, so that the
  // exception reaches whoever raises it at once. After a handler that returns, the wait goes on.
  Interrupted,
};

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

  // Blocks the calling thread until try_next() may find an item, or `deadline` passes: Ready then
  // (whichever it was). CannotWait at once when this stream cannot wait that way here (the
  // default; a source driven by another thread, or a caller that must not block): the caller
  // waits with next() instead. Interrupted when a signal's handler raised meanwhile (see WaitEnd).
  // Meant for a short wait that nothing else of the caller's thread waits on.
  virtual WaitEnd wait_until(std::chrono::steady_clock::time_point /*deadline*/) {
    return WaitEnd::CannotWait;
  }

  // Whether reading on past what the consumer wants keeps anything: false when the rest is of use
  // to no one (an HTTP body whose connection closes at its end all the same), and the consumer
  // then takes what has arrived and drops the stream rather than wait for its end. True by
  // default: a stream that cannot tell is read on. Never waits.
  virtual bool worth_reading_on() const { return true; }
};

template <class T>
using AsyncStreamPtr = std::unique_ptr<AsyncStream<T>>;

}  // namespace welko::core
