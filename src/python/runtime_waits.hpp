#pragma once
// The bridge between synchronous Python calls and the asynchronous library.
//
// block_on_with_gil: every result-returning function and method waits this way. The coroutine runs
// on the calling thread (its io_context, core/block_on.hpp) with the interpreter lock held:
// no hand-off to another thread, and no other Python thread runs until the call returns. Between
// handlers the thread sleeps until a completion is posted (core::run_until_done). Detached
// work that the coroutine spawns goes to the shared runtime (core::runtime_executor()).
//
// recv_stream_item_without_gil: the one wait of this subsystem that releases the interpreter lock
// (StreamIterator.__next__, when no item is buffered yet). Its input is native; it touches no
// Python object while unlocked.
//
// No wait checks for interpreter signals: a keyboard interrupt takes effect when the call returns.

#include <Python.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "core/result.hpp"
#include "core/runtime/block_on.hpp"
#include "python/stream_iterator.hpp"

namespace welko::python {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<core::Result<T>> work,
                                          std::optional<core::Result<T>>* out) {
  out->emplace(co_await std::move(work));
}
}  // namespace detail

// Runs `work` to completion on the calling thread, lock held: the thread's io_context run by the
// caller, so the call costs no hand-off to another thread. Call with the interpreter lock. The
// result goes through a void coroutine because co_spawn wants a default-constructible result
// type, which Result<T> is not. An exception escaping the work (a bug or bad_alloc) is rethrown
// here, where the entry point turns it into the panic exception.
template <class T>
core::Result<T> block_on_with_gil(boost::asio::awaitable<core::Result<T>> work) {
  std::optional<boost::asio::io_context> fresh;
  boost::asio::io_context& ctx = core::blocking_call_context(fresh);
  std::optional<core::Result<T>> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, detail::store_result<T>(std::move(work), &out),
                        [&failure](std::exception_ptr e) { failure = e; });
  core::run_until_done(ctx);
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Releases the interpreter lock, waits for the receiver's next item, takes the lock back (also
// when the wait throws) and returns the item; nullopt at the end of the channel.
std::optional<StreamItem> recv_stream_item_without_gil(StreamReceiver& receiver);

}  // namespace welko::python
