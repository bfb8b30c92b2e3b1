#pragma once
// The bridge between synchronous Python calls and the asynchronous library.
//
// block_on_with_gil: every result-returning function and method waits this way. The coroutine runs
// on the calling thread (a per-call io_context, core/block_on.hpp) with the interpreter lock held:
// no hand-off to another thread, and no other Python thread runs until the call returns. Detached
// work that the coroutine spawns goes to the shared runtime (core::runtime_executor()).
//
// recv_stream_item_without_gil: the one wait of this subsystem that releases the interpreter lock
// (StreamIterator.__next__). Its input is native; it touches no Python object while unlocked.
//
// No wait checks for interpreter signals: a keyboard interrupt takes effect when the call returns.

#include <Python.h>

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "core/block_on.hpp"
#include "core/result.hpp"
#include "python/stream_iterator.hpp"

namespace welko::python {

// Runs `work` to completion on the calling thread, lock held. Call with the interpreter lock.
template <class T>
core::Result<T> block_on_with_gil(boost::asio::awaitable<core::Result<T>> work) {
  return core::block_on(std::move(work));
}

// Releases the interpreter lock, waits for the receiver's next item, takes the lock back (also
// when the wait throws) and returns the item; nullopt at the end of the channel.
std::optional<StreamItem> recv_stream_item_without_gil(StreamReceiver& receiver);

}  // namespace welko::python
