#include "core/runtime/block_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime/abort_signal.hpp"
#include "core/runtime/external_work.hpp"
#include "core/runtime/runtime.hpp"

namespace welko::core {
namespace {

// Result<std::string> has no default constructor: block_on must not need one.
TEST(BlockOn, ReturnsValueOrError) {
  auto ok = block_on([]() -> boost::asio::awaitable<Result<std::string>> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return std::string("done");
  }());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "done");

  auto bad = block_on(
      []() -> boost::asio::awaitable<Result<std::string>> { co_return CoreError::timeout("t"); }());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Timeout);
}

// A plain handler that throws (bad_alloc, a bug) ends the context's run with the call's other work
// still in the thread's context, and that work points into the failed call's stack. It goes with
// the context: the thread's next call runs on a new one, and nothing of the failed call runs again.
TEST(BlockOn, AHandlerThatThrowsTakesItsCallsLeftoverWorkWithIt) {
  int late_runs = 0;
  EXPECT_THROW((void)block_on([&late_runs]() -> boost::asio::awaitable<Result<int>> {
                 auto ex = co_await boost::asio::this_coro::executor;
                 boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
                 boost::asio::post(ex, [] { throw std::runtime_error("handler failed"); });
                 co_await t.async_wait(boost::asio::use_awaitable);
                 ++late_runs;
                 co_return 1;
               }()),
               std::runtime_error);
  auto next = block_on([]() -> boost::asio::awaitable<Result<int>> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::milliseconds(60));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return 2;
  }());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), 2);
  EXPECT_EQ(late_runs, 0);
}

// Another thread may hold work on a failed call's context (the transport thread, serving a
// transfer of the call) and complete it later. The context is run on for a short grace, and one
// that another thread still holds work on after it is left alive rather than destroyed under that
// thread, which would then post into freed memory; the thread's next call runs on a new context
// either way.
TEST(BlockOn, WorkAnotherThreadHoldsOnAFailedCallsContextNeverMeetsAFreedOne) {
  static const struct {
    int post_after_ms;
    bool runs;  // the late completion runs (within the grace) or never (the context is left)
  } kCases[] = {{10, true}, {300, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.post_after_ms);
    std::atomic<bool> ran{false};
    std::thread other;
    EXPECT_THROW((void)block_on([&]() -> boost::asio::awaitable<Result<int>> {
                   auto ex = co_await boost::asio::this_coro::executor;
                   // As the transport thread holds a transfer's waiter: a hold, then the guard.
                   ExternalHold hold;
                   hold.take_for(ex);
                   other =
                       std::thread([hold = std::move(hold),
                                    guard = boost::asio::make_work_guard(ex), &ran, &c]() mutable {
                         std::this_thread::sleep_for(std::chrono::milliseconds(c.post_after_ms));
                         boost::asio::post(guard.get_executor(), [&ran] { ran = true; });
                         guard.reset();
                         hold.release();
                       });
                   boost::asio::post(ex, [] { throw std::runtime_error("handler failed"); });
                   boost::asio::steady_timer t(ex, std::chrono::seconds(5));
                   co_await t.async_wait(boost::asio::use_awaitable);
                   co_return 1;
                 }()),
                 std::runtime_error);
    other.join();
    EXPECT_EQ(ran.load(), c.runs);
    auto next = block_on([]() -> boost::asio::awaitable<Result<int>> { co_return 2; }());
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.value(), 2);
  }
}

// A wait cut short by a signal runs the thread's check: it ends only when a handler raised, and
// the exception then pending is never met by a second check (a Python handler must not run with
// one set). The innermost scope's check is the one run; the mark is the installer's to take.
TEST(SignalCheck, OnlyARaisedCheckEndsTheWaitAndItRunsOnceARun) {
  struct Check {
    bool raises;
    int runs = 0;
    static bool run(void* self) noexcept {
      auto* c = static_cast<Check*>(self);
      ++c->runs;
      return c->raises;
    }
  };
  EXPECT_FALSE(signal_check_raised()) << "nobody looks for signals: the wait goes on";

  Check returns{false};
  Check raises{true};
  const SignalCheck outer{&Check::run, &returns};
  const SignalCheck inner{&Check::run, &raises};
  {
    SignalCheckScope checking(outer);
    EXPECT_FALSE(signal_check_raised());
    EXPECT_FALSE(signal_check_raised());
    EXPECT_EQ(returns.runs, 2);
    EXPECT_FALSE(take_wait_interrupted());
    {
      SignalCheckScope nested(inner);
      EXPECT_TRUE(signal_check_raised());
      EXPECT_TRUE(signal_check_raised());
      EXPECT_EQ(raises.runs, 1) << "checked again with an exception pending";
      EXPECT_TRUE(take_wait_interrupted());
      EXPECT_FALSE(take_wait_interrupted());
    }
    EXPECT_FALSE(signal_check_raised());
    EXPECT_EQ(returns.runs, 3);
  }
  EXPECT_EQ(t_signal_check, nullptr);
}

TEST(AbortSignal, CancelFromAnotherThreadWakesEveryWaiter) {
  AbortSignal signal;
  AbortSignal copy = signal;
  std::thread canceller([copy] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy.cancel();
  });
  auto r = block_on([&]() -> boost::asio::awaitable<Result<int>> {
    co_await signal.wait();
    co_await copy.wait();  // already cancelled: completes at once
    co_return signal.cancelled() ? 1 : 0;
  }());
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 1);
}

}  // namespace
}  // namespace welko::core

namespace welko::core {
namespace {

// A wait cancelled by a lost race (|| with a timer) ends cleanly, without recursing.
TEST(AbortSignal, LosingARaceCancelsTheWaitCleanly) {
  AbortSignal signal;
  auto r = block_on([&]() -> boost::asio::awaitable<Result<int>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::milliseconds(5));
    auto which = co_await (signal.wait() || t.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(which.index());
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 1);
  EXPECT_FALSE(signal.cancelled());
}

// A pending abort wait alone keeps a per-call context running until another thread cancels.
TEST(AbortSignal, PendingWaitKeepsBlockOnAlive) {
  AbortSignal signal;
  std::thread canceller([signal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    signal.cancel();
  });
  auto r = block_on([&]() -> boost::asio::awaitable<Result<bool>> {
    co_await signal.wait();
    co_return signal.cancelled();
  }());
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
}

}  // namespace
}  // namespace welko::core
