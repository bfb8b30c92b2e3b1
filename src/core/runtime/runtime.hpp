#pragma once
// The process-wide runtime: one Asio thread pool, created on first use and never destroyed
// (destroying it at interpreter exit can hang). Detached work (stream producers, session drivers)
// runs here; blocking calls from Python run their coroutine on the calling thread (see
// block_on.hpp).
//
// A handler that throws (std::bad_alloc from inside Asio or Beast when memory runs out) costs only
// the work it was doing: its thread catches the exception and goes on running the pool's other
// work. Work that must report such an end to someone (a session's consumer) does so from the
// destructors of what it holds, since its completion may never run.
//
// Fork: a forked child gets a pool of its own on its first call (core/fork_guard.hpp). Work the
// parent queued never runs in the child, and executors obtained before the fork still name the
// parent's pool: take the executor anew for work started in the child.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace welko::core {

// The pool's executor. Thread-safe; the first call (in a process, or in a forked child) starts the
// worker threads, and throws when not one of them can start (ThreadStartFailure, a std::bad_alloc
// that says which thread and why: see thread_start.hpp); a later call tries again.
boost::asio::any_io_executor runtime_executor();

// The same executor as its own type (the pool is an io_context), for an executor built on it that
// must stay within any_io_executor's in-place room (24 bytes): a larger one is held on the heap,
// and every prefer() of it allocates, which Asio does inside noexcept constructors (an operation's
// work guard), so that running out of memory there ends the process. Same contract as
// runtime_executor().
boost::asio::io_context::executor_type runtime_context_executor();

}  // namespace welko::core
