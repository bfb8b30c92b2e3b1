#include "core/runtime/runtime.hpp"

#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "core/runtime/fork_guard.hpp"

namespace welko::core {

namespace {
// One pool per fork generation: a forked child starts its own on first use, since the parent's
// worker threads do not exist there.
constinit ForkLocal<boost::asio::thread_pool*> g_pool;
}  // namespace

boost::asio::any_io_executor runtime_executor() {
  boost::asio::thread_pool* pool = g_pool.get([] {
    // Leaked on purpose: joining worker threads during interpreter shutdown can deadlock, and in
    // a forked child the parent's pool must not be torn down (its threads are not there).
    const unsigned n = std::thread::hardware_concurrency();
    return new boost::asio::thread_pool(n == 0 ? 2 : n);
  });
  return pool->get_executor();
}

}  // namespace welko::core
