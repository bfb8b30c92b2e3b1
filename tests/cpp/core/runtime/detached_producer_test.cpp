#include "core/runtime/detached_producer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <thread>

namespace welko::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An operation whose initiation throws, as one does whose state cannot be allocated: Asio runs it
// after the coroutine has suspended, so the throw leaves the handler that resumed the coroutine.
asio::awaitable<void> starts_an_operation_that_throws() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto) { throw std::bad_alloc(); }, asio::use_awaitable);
}

asio::awaitable<void> waits(std::shared_ptr<std::atomic<bool>> started) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  started->store(true);
  co_await t.async_wait(asio::use_awaitable);
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

// A throw out of a handler of the task's ended the pool thread and the process; now it stops on
// the task's strand and reaches the owner's hook, and cancel() afterwards is harmless.
TEST(DetachedProducer, AHandlerThatThrowsReachesTheHookNotTheThread) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto p = DetachedProducer::spawn(starts_an_operation_that_throws(),
                                   [failures]() noexcept { failures->fetch_add(1); });
  EXPECT_TRUE(eventually([&] { return failures->load() == 1; }));
  p->cancel();
  // The pool still runs other tasks.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto other = DetachedProducer::spawn(waits(started), [] {});
  EXPECT_TRUE(eventually([&] { return started->load(); }));
  other->cancel();
  EXPECT_EQ(failures->load(), 1);
}

// The hook is for failures only: a task that ends, or is cancelled, never calls it.
TEST(DetachedProducer, ATaskThatEndsOrIsCancelledDoesNotCallTheHook) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto p =
      DetachedProducer::spawn(waits(started), [failures]() noexcept { failures->fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  p->cancel();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  auto q = DetachedProducer::spawn(
      [](std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
        d->set_value();
        co_return;
      }(done),
      [failures]() noexcept { failures->fetch_add(1); });
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(failures->load(), 0);
}

}  // namespace
}  // namespace welko::core
