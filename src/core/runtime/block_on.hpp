#pragma once
// block_on: runs a coroutine to completion on the calling thread with an io_context of that thread
// (blocking_call_context), so a blocking call costs no hand-off to another thread. Completions that
// other threads produce are posted to that context; the caller sleeps until they come
// (run_until_done).
// Never call it from a runtime worker thread.

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "core/out_of_memory.hpp"
#include "core/result.hpp"
#include "core/runtime/external_work.hpp"
#include "core/runtime/fork_guard.hpp"
#include "core/runtime/handler_reserve.hpp"
#include "core/runtime/thread_owned.hpp"

namespace welko::core {

// Runs `ctx` until it runs out of work, on the calling thread. Between handlers the thread sleeps
// inside the io_context (its reactor or condition variable) until a completion is posted or a
// timer is due: no busy poll, which on a loaded machine costs more than the wake-up it saves.
// Returns when the context has no work left (ctx.stopped()).
//
// While it runs, blocking_context() names `ctx` on this thread: the transport drives a transfer
// that a coroutine on `ctx` starts on this thread (no hand-off to its own thread), with a libcurl
// multi handle kept with `ctx`. Contract: a response body started there is read on `ctx` only, to
// its end or until dropped; a blocking call never hands one to another context. A driven stream
// (driven_producer.hpp) is such a context too, run whenever its consumer reads.
inline thread_local boost::asio::io_context* t_blocking_context = nullptr;
inline thread_local bool t_blocking_context_may_wait = false;

inline boost::asio::io_context* blocking_context() { return t_blocking_context; }

// Whether the blocking context is run for a consumer that waits for it anyway (a blocking call, a
// driven stream's drive), so that a short blocking wait inside it holds nobody up; not when it is
// run only to settle or to be torn down (a dropped stream, a failed call), which must not wait.
inline bool blocking_context_may_wait() { return t_blocking_context_may_wait; }

// The signal check of whoever runs this thread's blocking context on behalf of a caller that looks
// for signals (the Python binding's waits). `raised(arg)` runs the handlers of the signals that
// have arrived and says whether one raised (its exception is then the installer's to raise); it
// never throws, and it may run the caller's code (a Python handler), so the wait that runs it
// holds no lock of ours and reads its own state afresh afterwards.
struct SignalCheck {
  bool (*raised)(void* arg) noexcept;
  void* arg;
};
inline constinit thread_local const SignalCheck* t_signal_check = nullptr;

// Installs `check` for this thread for its scope; nests (a handler that makes a call of its own).
// `check` must outlive the scope.
class SignalCheckScope {
 public:
  explicit SignalCheckScope(const SignalCheck& check) noexcept { t_signal_check = &check; }
  ~SignalCheckScope() { t_signal_check = outer_; }
  SignalCheckScope(const SignalCheckScope&) = delete;
  SignalCheckScope& operator=(const SignalCheckScope&) = delete;

 private:
  const SignalCheck* outer_ = t_signal_check;
};

// Set on this thread when a signal check run inside a blocking wait raised: whoever installed the
// check looks once the run returns (take_wait_interrupted), even when the run has done all its
// work by then, and raises that exception rather than hand out what the run brought. A bool: no
// destructor to register.
inline constinit thread_local bool t_wait_interrupted = false;
// Whether a check raised since the last call; clears the mark.
inline bool take_wait_interrupted() {
  if (!t_wait_interrupted) return false;
  t_wait_interrupted = false;
  return true;
}

// For a blocking wait inside a blocking context that a signal cut short (its poll's EINTR): the
// signal's handlers cannot run before the wait returns, so this thread's signal check runs here.
// True when the wait must end now: a handler raised (marked for take_wait_interrupted), or one did
// earlier in this run, whose exception must not meet a second check. False when the handlers
// returned, or nobody looks for signals on this thread: the wait goes on to its deadline.
inline bool signal_check_raised() noexcept {
  if (t_wait_interrupted) return true;
  if (t_signal_check == nullptr || !t_signal_check->raised(t_signal_check->arg)) return false;
  t_wait_interrupted = true;
  return true;
}

// Names `ctx` as this thread's blocking context for its scope (see above), with whether a handler
// may block in it (blocking_context_may_wait); nests.
class BlockingContextScope {
 public:
  explicit BlockingContextScope(boost::asio::io_context& ctx, bool may_wait = true) {
    t_blocking_context = &ctx;
    t_blocking_context_may_wait = may_wait;
  }
  ~BlockingContextScope() {
    t_blocking_context = outer_;
    t_blocking_context_may_wait = outer_may_wait_;
  }
  BlockingContextScope(const BlockingContextScope&) = delete;
  BlockingContextScope& operator=(const BlockingContextScope&) = delete;

 private:
  boost::asio::io_context* outer_ = t_blocking_context;
  bool outer_may_wait_ = t_blocking_context_may_wait;
};

inline void run_until_done(boost::asio::io_context& ctx) {
  BlockingContextScope scope(ctx);
  ctx.run();
}

// Runs `ctx` on the calling thread until it has no work left or `until` passes, for work that is
// unwinding (cancelled, its owner gone): a handler that throws (std::bad_alloc out of Asio's own
// machinery) loses its work, and the rest runs on. Never throws; waits at most until `until`.
inline void run_settling(boost::asio::io_context& ctx,
                         std::chrono::steady_clock::time_point until) noexcept {
  while (!ctx.stopped() && std::chrono::steady_clock::now() < until) {
    try {
      ctx.run_one_until(until);
    } catch (...) {
    }
  }
}

// The io_context for a blocking call on this thread, ready to run. It is kept from one call to
// the next: a fresh context would build its reactor (an epoll, a timerfd and an eventfd) again for
// every call. A call made while another runs on this thread gets a context of its own (`fresh`),
// and so does a forked child (the kept one shares its reactor with the parent; it is leaked).
// Throws std::bad_alloc (or what building a context throws) before anything is kept.
//
// The kept context is a ThreadOwned (thread_owned.hpp), not a thread_local with a destructor,
// which glibc would register on the thread's first call by an allocation whose failure ends the
// process. So it is destroyed when the thread ends after the thread's plain thread_locals: the
// destructors of its services (the transport's engine) must not use one of those but through a
// trivially destructible flag.
namespace detail {
struct KeptBlockingContext {
  std::unique_ptr<boost::asio::io_context> ctx;
  std::uint64_t generation = 0;
  ~KeptBlockingContext() {
    if (generation != fork_generation()) (void)ctx.release();
  }
};
inline constinit thread_local ThreadOwned<KeptBlockingContext> t_kept_context;
}  // namespace detail

inline boost::asio::io_context& blocking_call_context(
    std::unique_ptr<boost::asio::io_context>& fresh) {
  // Memory a failure earlier in the process drew from may be back: a call starts with the
  // handler reserve full.
  replenish_handler_reserve();
  if (t_blocking_context != nullptr) {
    fresh = std::make_unique<boost::asio::io_context>(1);
    return *fresh;
  }
  detail::KeptBlockingContext& kept = detail::t_kept_context.get();
  if (!kept.ctx || kept.generation != fork_generation()) {
    (void)kept.ctx.release();
    kept.ctx = std::make_unique<boost::asio::io_context>(1);
    kept.generation = fork_generation();
  }
  kept.ctx->restart();
  return *kept.ctx;
}

// How long a call whose run ended by an exception gives the work it left behind to unwind once
// cancelled (discard_blocking_call_context).
inline constexpr std::chrono::milliseconds kFailedCallSettleGrace{100};

// Ends a call whose run an exception out of a handler (bad_alloc, a bug) cut short, leaving work in
// `ctx` that points into the call's stack: the call is cancelled and `ctx` run on (its handlers'
// exceptions swallowed) for at most kFailedCallSettleGrace; then, before that stack unwinds, `ctx`
// is destroyed, or left alive for good while another thread holds work on it (external_work.hpp).
// The thread's next call gets a new context. `ctx` and `fresh` from blocking_call_context.
inline void discard_blocking_call_context(boost::asio::io_context& ctx,
                                          std::unique_ptr<boost::asio::io_context>& fresh,
                                          boost::asio::cancellation_signal& cancel) noexcept {
  {
    BlockingContextScope scope(ctx, /*may_wait=*/false);
    try {
      cancel.emit(boost::asio::cancellation_type::terminal);
    } catch (...) {
    }
    run_settling(ctx, std::chrono::steady_clock::now() + kFailedCallSettleGrace);
  }
  const auto let_go = [&ctx](std::unique_ptr<boost::asio::io_context>& owner) noexcept {
    if (may_destroy(ctx)) {
      owner.reset();
    } else {
      keep_for_good(owner.release());
    }
  };
  detail::KeptBlockingContext* kept = detail::t_kept_context.find();
  if (fresh.get() == &ctx) {
    let_go(fresh);
  } else if (kept != nullptr && kept->ctx.get() == &ctx && kept->generation == fork_generation()) {
    let_go(kept->ctx);
  }
}

// The result a call leaves when its coroutine was destroyed without finishing: an error, never an
// empty result. A coroutine is destroyed so only with the completion that was to resume it, and a
// completion is dropped only when it could not be posted for lack of memory (the transport's
// last resort), so this is the out-of-memory error of the response.
inline CoreError unfinished_call_error() noexcept { return out_of_memory_error(); }

template <class T>
Result<T> block_on(boost::asio::awaitable<Result<T>> work) {
  std::unique_ptr<boost::asio::io_context> fresh;
  boost::asio::io_context& ctx = blocking_call_context(fresh);
  boost::asio::cancellation_signal cancel;
  std::optional<Result<T>> out;
  // The coroutine stores its own result: co_spawn's handler would need a default-constructible T.
  auto run = [](boost::asio::awaitable<Result<T>> w,
                std::optional<Result<T>>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(w));
  };
  boost::asio::co_spawn(
      ctx, run(std::move(work), out),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ex) {
        // Library code does not throw; this is a bug surfacing (or bad_alloc). Keep the process
        // alive.
        if (ex) out.emplace(error_of_exception(ex));
      }));
  try {
    run_until_done(ctx);
  } catch (...) {
    discard_blocking_call_context(ctx, fresh, cancel);
    throw;
  }
  if (!out) return unfinished_call_error();
  return std::move(*out);
}

}  // namespace welko::core
