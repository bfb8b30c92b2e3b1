#pragma once
// The process-wide runtime: one Asio thread pool, created on first use and never destroyed
// (destroying it at interpreter exit can hang). Detached work (stream producers, session drivers)
// runs here; blocking calls from Python run their coroutine on the calling thread (see
// block_on.hpp).
//
// Fork: a forked child gets a pool of its own on its first call (core/fork_guard.hpp). Work the
// parent queued never runs in the child, and executors obtained before the fork still name the
// parent's pool: take the executor anew for work started in the child.

#include <boost/asio/any_io_executor.hpp>

namespace welko::core {

// The pool's executor. Thread-safe; the first call (in a process, or in a forked child) starts the
// worker threads.
boost::asio::any_io_executor runtime_executor();

}  // namespace welko::core
