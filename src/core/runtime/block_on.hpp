#pragma once
// block_on: runs a coroutine to completion on the calling thread with a per-call io_context, so a
// blocking call costs no hand-off to another thread. Completions that other threads produce are
// posted to that context; the caller polls for them briefly before it sleeps (run_until_done).
// Never call it from a runtime worker thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/result.hpp"

namespace welko::core {

// How long a blocking caller keeps polling its io_context before it sleeps. The completions it
// waits for come from the transport thread, usually within a round trip to the peer; a caller
// that polls meanwhile receives them without a scheduler wake-up (a futex wait and wake costs
// tens of microseconds on a loaded machine, more than the rest of a local call).
inline constexpr std::chrono::microseconds kBlockingSpin{100};

// Runs `ctx` until it runs out of work, on the calling thread. After each handler it polls for
// up to kBlockingSpin, then sleeps until the next handler is ready. Returns when the context has
// no work left (ctx.stopped()).
inline void run_until_done(boost::asio::io_context& ctx) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto spin_until = Clock::now() + kBlockingSpin;
    bool ran = false;
    do {
      if (ctx.poll() > 0) {
        ran = true;
        break;
      }
      if (ctx.stopped()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } while (Clock::now() < spin_until);
    if (ran) continue;
    if (ctx.run_one() == 0) return;  // stopped: no work left
  }
}

template <class T>
Result<T> block_on(boost::asio::awaitable<Result<T>> work) {
  boost::asio::io_context ctx(1);
  std::optional<Result<T>> out;
  // The coroutine stores its own result: co_spawn's handler would need a default-constructible T.
  auto run = [](boost::asio::awaitable<Result<T>> w,
                std::optional<Result<T>>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(w));
  };
  boost::asio::co_spawn(ctx, run(std::move(work), out), [&](std::exception_ptr ex) {
    if (!ex) return;
    // Library code does not throw; this is a bug surfacing (or bad_alloc). Keep the process alive.
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      out.emplace(CoreError::other(std::string("internal error: ") + e.what()));
    } catch (...) {
      out.emplace(CoreError::other("internal error"));
    }
  });
  run_until_done(ctx);
  return std::move(*out);
}

}  // namespace welko::core
