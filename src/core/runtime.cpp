#include "core/runtime.hpp"

#include <boost/asio/thread_pool.hpp>
#include <thread>

namespace welko::core {

boost::asio::any_io_executor runtime_executor() {
  // Leaked on purpose: joining worker threads during interpreter shutdown can deadlock.
  static boost::asio::thread_pool* pool = [] {
    unsigned n = std::thread::hardware_concurrency();
    return new boost::asio::thread_pool(n == 0 ? 2 : n);
  }();
  return pool->get_executor();
}

}  // namespace welko::core
