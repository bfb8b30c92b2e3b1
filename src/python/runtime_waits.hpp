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
// (StreamIterator.__next__, when no item is buffered yet). While unlocked it runs the stream's
// producer on this thread (native code; it touches no Python object).
//
// Ctrl-C: every wait on the calling thread looks for pending interpreter signals about every
// kSignalCheckInterval (PyErr_CheckSignals, with the lock held; only the main thread runs
// handlers). When a handler raises (KeyboardInterrupt by default), the call is cancelled (its
// transfer dropped, the connection closed), the wait ends, and that exception propagates: the
// entry point's raise_core_error keeps an exception already set. block_on_with_gil keeps the lock
// while it waits; only the signal check is added. A blocking wait inside the run (the read on
// after a stream's Finish) that a signal cuts short runs the same check there and then
// (core::SignalCheck; recv_stream_item_without_gil takes the lock back for it): after handlers
// that return it waits on, its connection kept; a handler that raised ends the wait, and the call
// raises that exception as soon as the run returns, whatever the run brought.

#include <Python.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "core/result.hpp"
#include "core/runtime/block_on.hpp"
#include "python/stream_iterator.hpp"

namespace welko::python {

// How often a wait looks for pending interpreter signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

namespace detail {
// Runs `ctx` until it has no work left, like core::run_until_done, looking for pending interpreter
// signals between handlers and at least every kSignalCheckInterval. When a signal handler raises,
// `cancel` is emitted (terminal) once and the context is run on until the cancelled work has
// unwound; returns true then, with the handler's exception set. Call with the interpreter lock.
bool run_until_done_checking_signals(boost::asio::io_context& ctx,
                                     boost::asio::cancellation_signal& cancel);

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
// here, where the entry point turns it into Python's MemoryError (bad_alloc) or the panic
// exception (entry.hpp).
template <class T>
core::Result<T> block_on_with_gil(boost::asio::awaitable<core::Result<T>> work) {
  std::unique_ptr<boost::asio::io_context> fresh;
  boost::asio::io_context& ctx = core::blocking_call_context(fresh);
  std::optional<core::Result<T>> out;
  std::exception_ptr failure;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(ctx, detail::store_result<T>(std::move(work), &out),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&failure](std::exception_ptr e) { failure = e; }));
  bool interrupted = false;
  try {
    interrupted = detail::run_until_done_checking_signals(ctx, cancel);
  } catch (...) {
    // A handler threw: what the call left in the context goes with it, before this frame (which
    // that work points into) unwinds. The thread's next call starts afresh.
    core::discard_blocking_call_context(ctx, fresh, cancel);
    throw;
  }
  if (interrupted) {
    // Interrupted: the Python exception is set and wins over this result at the entry point.
    return core::CoreError::aborted();
  }
  if (failure) std::rethrow_exception(failure);
  if (!out) return core::unfinished_call_error();
  return std::move(*out);
}

// Releases the interpreter lock, waits for the receiver's next item, takes the lock back (also
// when the wait throws) and returns the item; nullopt at the end of the channel. Takes the lock
// back every kSignalCheckInterval to look for signals: when a handler raises, the stream is
// cancelled and an Aborted item returned, the handler's exception set.
std::optional<StreamItem> recv_stream_item_without_gil(StreamReceiver& receiver);

}  // namespace welko::python
