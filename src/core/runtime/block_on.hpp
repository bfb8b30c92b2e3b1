#pragma once
// block_on: runs a coroutine to completion on the calling thread with a per-call io_context, so a
// blocking call costs no hand-off to another thread. Completions that other threads produce are
// posted to that context; the caller sleeps until they come (run_until_done).
// Never call it from a runtime worker thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "core/result.hpp"

namespace welko::core {

// Runs `ctx` until it runs out of work, on the calling thread. Between handlers the thread sleeps
// inside the io_context (its reactor or condition variable) until a completion is posted or a
// timer is due: no busy poll, which on a loaded machine costs more than the wake-up it saves.
// Returns when the context has no work left (ctx.stopped()).
inline void run_until_done(boost::asio::io_context& ctx) { ctx.run(); }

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
