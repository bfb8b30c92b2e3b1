#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <new>

namespace welko::core {
namespace {

namespace asio = boost::asio;

// Asio's thread_pool ended the process (std::terminate) for a handler that threw, and a handler
// deep in Asio or Beast throws std::bad_alloc when memory runs out: the pool's threads now drop
// that work and carry on. Twice as many throws as threads, so that a thread that ended would
// leave the pool without one to run the rest.
TEST(Runtime, AHandlerThatThrowsCostsOnlyItsOwnWork) {
  for (int i = 0; i < 2 * kRuntimePoolThreads; ++i) {
    asio::post(runtime_executor(), [] { throw std::bad_alloc(); });
  }
  auto done = std::make_shared<std::promise<void>>();
  auto after = done->get_future();
  asio::post(runtime_executor(), [done] { done->set_value(); });
  EXPECT_EQ(after.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace welko::core
