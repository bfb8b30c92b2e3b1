#include "core/runtime/join.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace welko::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What ended a task, as text: "returned", the exception's what(), "cancelled".
std::string ending(const std::exception_ptr& e) {
  if (!e) return "returned";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted ? "cancelled" : s.what();
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Joins `tasks` on a context of its own; the endings in task order, or "unjoined" for each when
// the join did not return within a bound far past what these tasks need.
std::vector<std::string> join_on_own_context(std::vector<asio::awaitable<void>> tasks) {
  asio::io_context ctx;
  std::vector<std::exception_ptr> failures(tasks.size());
  bool joined = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await join_all(tasks, failures);
        joined = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run_for(30s);
  std::vector<std::string> out;
  for (const auto& f : failures) out.push_back(joined ? ending(f) : "unjoined");
  return out;
}

TEST(Join, WaitsForEveryTaskAndKeepsHowEachEnded) {
  std::vector<std::string> order;
  auto task = [&](std::string name, std::chrono::milliseconds d,
                  bool throws) -> asio::awaitable<void> {
    if (d.count() != 0) co_await sleep_for(d);
    order.push_back(name);
    if (throws) throw std::runtime_error(name + " failed");
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(task("slow", 30ms, false));
  tasks.push_back(task("fails", 5ms, true));
  tasks.push_back(task("at once", 0ms, false));  // ends inside its start, before the wait
  EXPECT_EQ(join_on_own_context(std::move(tasks)),
            (std::vector<std::string>{"returned", "fails failed", "returned"}));
  EXPECT_EQ(order, (std::vector<std::string>{"at once", "fails", "slow"}));  // concurrent
}

TEST(Join, TasksThatAllEndAtOnceAndNoTasksAtAll) {
  auto at_once = []() -> asio::awaitable<void> { co_return; };
  auto throws_at_once = []() -> asio::awaitable<void> {
    throw std::runtime_error("no");
    co_return;
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(at_once());
  tasks.push_back(throws_at_once());
  EXPECT_EQ(join_on_own_context(std::move(tasks)), (std::vector<std::string>{"returned", "no"}));
  EXPECT_EQ(join_on_own_context({}), std::vector<std::string>{});
}

// A cancellation of the joiner (Ctrl-C in a blocking call) reaches the tasks still running, and
// the join still waits for each to end; one already finished keeps its own ending.
TEST(Join, CancellingTheJoinerCancelsTheTasksStillRunning) {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(sleep_for(1h));
  tasks.push_back(sleep_for(0ms));
  tasks.push_back(sleep_for(1h));
  std::vector<std::exception_ptr> failures(tasks.size());
  bool joined = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await join_all(tasks, failures);
        joined = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  asio::steady_timer later(ctx, 20ms);
  later.async_wait(
      [&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ctx.run_for(30s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(ending(failures[0]), "cancelled");
  EXPECT_EQ(ending(failures[1]), "returned");
  EXPECT_EQ(ending(failures[2]), "cancelled");
}

// A joiner already cancelled that joins all the same (its cancellations do not throw) passes
// the cancellation on to its tasks at once: they would not hear of it otherwise.
TEST(Join, AJoinerCancelledBeforeItJoinsCancelsItsTasksAtOnce) {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(sleep_for(1h));
  std::vector<std::exception_ptr> failures(tasks.size());
  bool joined = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
          co_await sleep_for(1h);
        } catch (const boost::system::system_error&) {
        }
        co_await join_all(tasks, failures);
        joined = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  asio::steady_timer later(ctx, 10ms);
  later.async_wait(
      [&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ctx.run_for(30s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(ending(failures[0]), "cancelled");
}

// A context torn down while the join waits (a blocking call discarded after a handler threw)
// frees the tasks and the joiner: the join's state holds the joiner's handler, which owns the
// joiner's frame, which holds the state, and that loop must be broken.
TEST(Join, AContextTornDownWhileTheJoinWaitsFreesTheJoinerAndItsTasks) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> seen = token;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [keep = token]() -> asio::awaitable<void> {
          std::vector<asio::awaitable<void>> tasks;
          tasks.push_back([](std::shared_ptr<int> k) -> asio::awaitable<void> {
            co_await sleep_for(1h);
            (void)k;
          }(keep));
          tasks.push_back(sleep_for(1h));
          std::vector<std::exception_ptr> failures(tasks.size());
          co_await join_all(tasks, failures);
          ADD_FAILURE() << "a join whose tasks never ended returned";
        },
        [](std::exception_ptr) {});
    token.reset();
    ctx.run_for(20ms);
    EXPECT_FALSE(seen.expired());
  }
  EXPECT_TRUE(seen.expired());
}

// Tasks that end on several threads at once: the last of them, whichever thread it is on,
// resumes the joiner once, after every other has recorded its ending.
TEST(Join, TasksEndingOnSeveralThreads) {
  asio::thread_pool pool(4);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ran{0};
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back([](std::atomic<int>& count, int i) -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(i % 3));
        count.fetch_add(1);
        if (i % 5 == 0) throw std::runtime_error("task " + std::to_string(i));
      }(ran, i));
    }
    std::vector<std::exception_ptr> failures(tasks.size());
    std::promise<int> done;
    auto finished = done.get_future();
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          co_await join_all(tasks, failures);
          done.set_value(ran.load());
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finished.get(), 16);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(ending(failures[i]), i % 5 == 0 ? "task " + std::to_string(i) : "returned");
    }
  }
  pool.join();
}

}  // namespace
}  // namespace welko::core
