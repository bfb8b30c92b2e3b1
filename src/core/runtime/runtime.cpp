#include "core/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "core/log/logging.hpp"
#include "core/runtime/fork_guard.hpp"
#include "core/runtime/handler_reserve.hpp"
#include "core/runtime/thread_start.hpp"

namespace welko::core {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kRuntimeLogTarget = "welko_core::runtime";

// Why not asio::thread_pool: its threads end the process (std::terminate) when a handler throws.
// The one exception a handler of ours can let out is std::bad_alloc from inside Asio or Beast (an
// operation's state, a coroutine's initiation), and it must cost the work it interrupted, not the
// host process. Each thread here catches it and runs the context again; the work that threw is
// dropped (a coroutine's frames are destroyed, whose destructors end what they served with an
// error: see the session driver).
struct Pool {
  explicit Pool(int threads) : context(threads), work(context.get_executor()) {}
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

void run_pool_thread(asio::io_context& context) noexcept {
  for (;;) {
    // The thread's own handler reserve, made at its start and topped up after a task that failed:
    // the detached work's teardowns run here, and would otherwise have only the shared blocks.
    replenish_handler_reserve();
    try {
      context.run();
      return;  // only when stopped, which nothing does: the pool lives as long as the process
    } catch (...) {
      // Asio lets a handler's exception through run() and leaves the context as it was: running
      // it again goes on with the other handlers. The log line may itself fail for lack of memory.
      try {
        WELKO_LOG(LogLevel::Error, kRuntimeLogTarget, nullptr,
                  "welko: a task on the runtime ended by an exception; its work is dropped");
      } catch (...) {
      }
    }
  }
}

// One pool per fork generation: a forked child starts its own on first use, since the parent's
// worker threads do not exist there.
constinit ForkLocal<Pool*> g_pool;

// Leaked on purpose: joining worker threads during interpreter shutdown can deadlock, and in a
// forked child the parent's pool must not be torn down (its threads are not there). Throws when
// its thread cannot start (ThreadStartFailure, std::bad_alloc, std::system_error).
Pool* make_pool() {
  auto* pool = new Pool(kRuntimePoolThreads);
  try {
    start_thread("the runtime pool", [c = &pool->context] { run_pool_thread(*c); }).detach();
  } catch (...) {
    delete pool;  // no thread holds it yet
    throw;
  }
  return pool;
}

}  // namespace

asio::io_context::executor_type runtime_context_executor() {
  return g_pool.get(make_pool)->context.get_executor();
}

asio::any_io_executor runtime_executor() { return runtime_context_executor(); }

}  // namespace welko::core
