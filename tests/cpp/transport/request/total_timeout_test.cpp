// The head wait of a streamed call (with_first_chunk_timeout) over work that never ends.
#include "transport/request/total_timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "transport/stream/stream_response.hpp"

namespace welko::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

boost::asio::awaitable<core::Result<HttpStreamResponse>> no_head() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, Clock::time_point::max());
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return core::CoreError::aborted();
}

// A drive that comes only once both limits have passed (its context was left undriven, and
// nothing paused it) names the limit that passed first, the first-chunk one of equal ones; a wait
// that tested the first-chunk limit first named it whenever both had passed. The context is
// driven once to start the wait, then not before both limits are past: the verdict does not hang
// on how long the test thread takes.
TEST(HeadWait, ALateDriveNamesTheLimitThatPassedFirst) {
  struct Case {
    const char* name;
    std::uint64_t first_chunk_ms;
    std::uint64_t total_ms;
    const char* want;
  };
  const Case cases[] = {
      {"total first", 500, 100, "total timeout after 100ms"},
      {"first chunk first", 100, 500, "first chunk timeout"},
      {"equal", 300, 300, "first chunk timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    Clock::time_point from;
    std::optional<core::Result<HttpStreamResponse>> got;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          from = Clock::now();
          got.emplace(
              co_await with_first_chunk_timeout(no_head(), c.first_chunk_ms, c.total_ms, from, {}));
        },
        boost::asio::detached);
    ctx.poll();
    std::this_thread::sleep_until(
        from + std::chrono::milliseconds(std::max(c.first_chunk_ms, c.total_ms)));
    ctx.run();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().message(), c.want);
  }
}

}  // namespace
}  // namespace welko::transport
