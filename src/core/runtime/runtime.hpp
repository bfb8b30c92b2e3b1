#pragma once
// The process-wide runtime: one Asio io_context run by one thread of its own, created on first use
// and never destroyed (destroying it at interpreter exit can hang). Detached work (the live
// transcription sessions, its only users) runs here; blocking calls and streams from Python run on
// the calling thread (see block_on.hpp, driven_producer.hpp).
//
// One thread, because what runs here waits on the network: a handler encodes or decodes a message
// and goes back to waiting. Measured (a loaded 8-core machine, local realtime peers,
// bench/live_transcription_bench.py --sessions 64): 64 sessions at once, each sending audio at its
// own pace (24 kHz, 16-bit), waited medians of 2-7 ms (at most 9-30 ms) from the end of their
// input to their last part over three rounds, against 2-3 ms (at most 9-15 ms) with 8 threads;
// flat out, the one thread moved 37-53 MiB/s of audio across 1 to 16 sessions, several hundred
// sessions' worth at their pace. Each further thread would cost its stack and, on its first
// allocation, a malloc arena of 64 MB of address space, which is what a host under an
// address-space limit runs out of. No handler here waits for another one (every wait on the pool
// is asynchronous), so one thread cannot deadlock.
//
// A handler that throws (std::bad_alloc from inside Asio or Beast when memory runs out) costs only
// the work it was doing: the thread catches the exception and goes on running the pool's other
// work. Work that must report such an end to someone (a session's consumer) does so from the
// destructors of what it holds, since its completion may never run.
//
// Fork: a forked child gets a pool of its own on its first call (core/fork_guard.hpp). Work the
// parent queued never runs in the child, and executors obtained before the fork still name the
// parent's pool: take the executor anew for work started in the child.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace welko::core {

// The threads that run the pool.
inline constexpr int kRuntimePoolThreads = 1;

// The pool's executor. Thread-safe; the first call (in a process, or in a forked child) starts the
// pool's thread, and throws when it cannot start (ThreadStartFailure, a std::bad_alloc that says
// which thread and why: see thread_start.hpp); a later call tries again.
boost::asio::any_io_executor runtime_executor();

// The same executor as its own type (the pool is an io_context), for an executor built on it that
// must stay within any_io_executor's in-place room (24 bytes): a larger one is held on the heap,
// and every prefer() of it allocates, which Asio does inside noexcept constructors (an operation's
// work guard), so that running out of memory there ends the process. Same contract as
// runtime_executor().
boost::asio::io_context::executor_type runtime_context_executor();

}  // namespace welko::core
