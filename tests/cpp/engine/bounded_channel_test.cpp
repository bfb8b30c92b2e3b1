#include "engine/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "core/runtime.hpp"

namespace welko::engine {
namespace {

namespace asio = boost::asio;

// A stream item as the binding sees it: JSON text, or an error text standing for a CoreError.
using Item = std::variant<std::string, int>;

// Regression guard for the Boost channel's close(): every buffered item, the error item last,
// must reach the reader before the end, however far the producer ran ahead.
TEST(BoundedChannel, CloseKeepsBufferedItemsAndErrorComesLast) {
  constexpr int kParts = 5000;
  auto [tx, rx] = make_bounded_channel<Item>(kStreamChannelCapacity);
  std::promise<void> producer_done;
  asio::co_spawn(
      core::runtime_executor(),
      [tx = std::move(tx), &producer_done]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kParts; ++i) {
          if (!co_await tx.send(Item(std::to_string(i)))) co_return;
        }
        co_await tx.send(Item(-1));  // the error item
        tx.close();
        producer_done.set_value();
      },
      asio::detached);
  for (int i = 0; i < kParts; ++i) {
    auto item = rx.receive_blocking();
    ASSERT_TRUE(item.has_value()) << i;
    ASSERT_EQ(std::get<std::string>(*item), std::to_string(i));
  }
  auto err = rx.receive_blocking();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(std::get<int>(*err), -1);
  EXPECT_FALSE(rx.receive_blocking().has_value());
  EXPECT_FALSE(rx.receive_blocking().has_value());  // the end repeats
  producer_done.get_future().wait();
}

// The producer waits while the channel is full and stops when the consumer drops its end.
TEST(BoundedChannel, DroppedReceiverReleasesBlockedSender) {
  auto [tx, rx] = make_bounded_channel<Item>(2);
  std::promise<int> sent_before_stop;
  asio::co_spawn(
      core::runtime_executor(),
      [tx = std::move(tx), &sent_before_stop]() mutable -> asio::awaitable<void> {
        int n = 0;
        while (co_await tx.send(Item(std::to_string(n)))) ++n;
        sent_before_stop.set_value(n);
      },
      asio::detached);
  ASSERT_EQ(std::get<std::string>(*rx.receive_blocking()), "0");
  { auto gone = std::move(rx); }  // the consumer drops the stream
  auto fut = sent_before_stop.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Capacity 2: at most the item read plus two buffered and one waiting were accepted.
  EXPECT_LE(fut.get(), 3);
}

// Async receive on a caller's own io_context (as block_on runs it) against a producer on the pool.
TEST(BoundedChannel, AsyncReceiveFromAnotherContext) {
  auto [tx, rx] = make_bounded_channel<Item>(1);
  asio::co_spawn(
      core::runtime_executor(),
      [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) co_await tx.send(Item(i));
      },  // the sender's destructor closes the channel
      asio::detached);
  asio::io_context ctx;
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) got.push_back(std::get<int>(*item));
        ended = true;
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace welko::engine
