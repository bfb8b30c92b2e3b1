#include "core/runtime/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <variant>

namespace welko::core {
namespace {

namespace asio = boost::asio;
using race_operators::operator||;

// Waits far longer than any test runs: an operand that is never meant to finish first.
asio::awaitable<int> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}
asio::awaitable<void> never_void() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}
asio::awaitable<int> throws_bad_alloc() {
  co_await asio::this_coro::executor;
  throw std::bad_alloc();
}
asio::awaitable<std::string> text() { co_return std::string("done"); }
asio::awaitable<void> done_void() { co_return; }

// Runs `race` to its end on a context of its own; "hang" when it has not ended after a bound far
// past what a finished race needs (the operand left waits an hour).
template <class Awaitable>
std::string outcome(Awaitable race) {
  asio::io_context ctx;
  std::optional<std::string> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto r = co_await std::move(race);
        out = "index " + std::to_string(r.index());
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
          out = "bad_alloc";
        } catch (...) {
          out = "other exception";
        }
      });
  ctx.run_for(std::chrono::seconds(30));
  return out.value_or("hang");
}

// Boost 1.81's operator|| waits for the first operand to succeed: an operand that threw was set
// aside, and the race went on until the other one finished (a read raced against a deadline then
// reported the deadline, against an abort it waited for ever). The first to finish decides.
TEST(Race, TheFirstOperandToFinishDecidesWhetherItReturnedOrThrew) {
  EXPECT_EQ(outcome(throws_bad_alloc() || never()), "bad_alloc");
  EXPECT_EQ(outcome(never() || throws_bad_alloc()), "bad_alloc");
  EXPECT_EQ(outcome(throws_bad_alloc() || never_void()), "bad_alloc");
  EXPECT_EQ(outcome(never_void() || throws_bad_alloc()), "bad_alloc");
  EXPECT_EQ(outcome(never() || text()), "index 1");
  EXPECT_EQ(outcome(text() || never()), "index 0");
  EXPECT_EQ(outcome(never_void() || done_void()), "index 1");
  // Three operands flatten into one variant.
  EXPECT_EQ(outcome(never() || never_void() || text()), "index 2");
  EXPECT_EQ(outcome(never() || throws_bad_alloc() || never_void()), "bad_alloc");
}

// An operation whose handler the test drops unrun, as Asio does when memory runs out on the way to
// a completion: the coroutine waiting on it is then destroyed without finishing.
struct DroppedOperation {
  std::optional<asio::any_completion_handler<void()>> handler;
};
asio::awaitable<int> waits_on(DroppedOperation& op) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&op](auto h) { op.handler.emplace(std::move(h)); }, asio::use_awaitable);
  co_return 1;
}

// An operand torn down unfinished left the race waiting for ever for it (here: an hour, for the
// operand that never finishes), so a session whose read lost its handler waited out its deadline.
TEST(Race, AnOperandTornDownUnfinishedEndsTheRaceWithBadAlloc) {
  struct Case {
    const char* name;
    bool dropped_first;
  };
  static const Case kCases[] = {{"left operand dropped", true}, {"right operand dropped", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    DroppedOperation op;
    std::optional<std::string> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          if (c.dropped_first) {
            co_await (waits_on(op) || never_void());
          } else {
            co_await (never_void() || waits_on(op));
          }
          out = "finished";
        },
        [&](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::bad_alloc&) {
            out = "bad_alloc";
          } catch (...) {
            out = "other exception";
          }
        });
    while (!op.handler) ctx.run_one();
    op.handler.reset();
    ctx.run_for(std::chrono::seconds(30));
    EXPECT_EQ(out.value_or("hang"), "bad_alloc");
  }
}

}  // namespace
}  // namespace welko::core
