#pragma once
// The process-wide runtime: one Asio thread pool, created on first use and never destroyed
// (destroying it at interpreter exit can hang). Detached work (stream producers, session drivers)
// runs here; blocking calls from Python run their coroutine on the calling thread (see block_on.hpp).

#include <boost/asio/any_io_executor.hpp>

namespace welko::core {

// The pool's executor. Thread-safe; the first call starts the worker threads.
boost::asio::any_io_executor runtime_executor();

}  // namespace welko::core
