#pragma once
// AsyncStream<T>: a pull stream of items produced asynchronously (HTTP body chunks, SSE events,
// stream parts). next() yields the next item or nullopt at the end; after the end it keeps
// yielding nullopt. One consumer at a time: never call next() while another next() is pending.
// Destroying the stream releases what it holds (a transfer in flight is cancelled).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace welko::core {

template <class T>
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  virtual boost::asio::awaitable<std::optional<T>> next() = 0;
};

template <class T>
using AsyncStreamPtr = std::unique_ptr<AsyncStream<T>>;

}  // namespace welko::core
