#include "core/runtime/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/runtime/runtime.hpp"

namespace welko::core {
namespace {

namespace asio = boost::asio;

// A stream item as the binding sees it: JSON text, or an error text standing for a CoreError.
using Item = std::variant<std::string, int>;

// The Boost channel's close() and what it keeps: every buffered item, the error item last,
// must reach the reader before the end, however far the producer ran ahead. The producer runs on
// the pool and the reader on this thread, so the half-drain resumption races real wake-ups (and
// the reader's sleep); small capacities make the producer wait on nearly every item.
TEST(BoundedChannel, CloseKeepsBufferedItemsAndErrorComesLast) {
  constexpr int kParts = 3000;
  for (std::size_t capacity :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, core::kStreamChannelCapacity}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = core::make_bounded_channel<Item>(capacity);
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
}

// How the consumer reads: a foreign thread blocking on the channel (the Python iterator), or a
// coroutine (a blocking call's own io_context).
enum class Reader { kBlocking, kAsync };

// The producer runs on an io_context stepped by hand, so each step is exact: the channel accepts
// `capacity` items and then the producer waits; a waiting producer is resumed in batches as the
// reader drains the channel (never left waiting while the channel is empty, which would hang the
// reader); and every item arrives in order, the error item after the last part, then the end.
TEST(BoundedChannel, FullChannelHoldsProducerUntilDrainedAndLosesNothing) {
  static const struct {
    std::size_t capacity;
    Reader reader;
  } kCases[] = {
      {0, Reader::kBlocking},  // taken as 1
      {1, Reader::kBlocking}, {2, Reader::kBlocking},  {3, Reader::kBlocking},
      {5, Reader::kBlocking}, {64, Reader::kBlocking}, {1, Reader::kAsync},
      {2, Reader::kAsync},    {5, Reader::kAsync},     {64, Reader::kAsync},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "capacity " << c.capacity << " async " << (c.reader == Reader::kAsync));
    const std::size_t cap = c.capacity == 0 ? 1 : c.capacity;
    const int parts = static_cast<int>(3 * cap + 2);
    asio::io_context ctx;
    auto [tx, rx] = core::make_bounded_channel<Item>(c.capacity);
    std::size_t accepted = 0;  // sends that completed with true
    bool produced_all = false;
    asio::co_spawn(
        ctx,
        [tx = std::move(tx), parts, &accepted, &produced_all]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < parts; ++i) {
            if (!co_await tx.send(Item(std::to_string(i)))) co_return;
            ++accepted;
          }
          if (co_await tx.send(Item(-1))) ++accepted;  // the error item
          tx.close();
          produced_all = true;
        },
        asio::detached);
    ctx.poll();
    ASSERT_EQ(accepted, cap) << "capacity must bound the channel";
    ASSERT_FALSE(produced_all);

    std::vector<Item> got;
    if (c.reader == Reader::kBlocking) {
      int resumes = 0;
      for (;;) {
        ASSERT_TRUE(accepted > got.size() || produced_all)
            << "producer left waiting on an empty channel after " << got.size() << " items";
        auto item = rx.receive_blocking();
        if (!item) break;
        got.push_back(std::move(*item));
        if (ctx.poll() > 0) ++resumes;
        ASSERT_LE(accepted - got.size(), cap) << "more buffered than the capacity";
      }
      // Resumed once per half capacity drained, not once per item taken: each resumption lets
      // the producer refill ceil(cap/2) items.
      const std::size_t per_resume = (cap + 1) / 2;
      EXPECT_LE(static_cast<std::size_t>(resumes), (parts + 1 - cap) / per_resume + 1);
    } else {
      bool ended = false;
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            while (auto item = co_await rx.receive()) {
              got.push_back(std::move(*item));
              EXPECT_LE(accepted - got.size(), cap) << "more buffered than the capacity";
            }
            ended = true;
          },
          asio::detached);
      // Both sides on one context: if either is left waiting for the other, nothing is ready.
      while (!ended && ctx.poll() > 0) {
      }
      ASSERT_TRUE(ended) << "producer or reader left waiting after " << got.size() << " items";
    }
    EXPECT_TRUE(produced_all);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(parts) + 1);
    for (int i = 0; i < parts; ++i) ASSERT_EQ(std::get<std::string>(got[i]), std::to_string(i));
    EXPECT_EQ(std::get<int>(got.back()), -1);
    EXPECT_FALSE(rx.receive_blocking().has_value());  // the end repeats
  }
}

// A send that fits completes inline, without a post to the sender's executor: a producer whose
// executor will run nothing more (here stopped; in practice a caller's io_context at its end, or
// a busy pool) still gets every fitting item into the channel in the step it is running.
TEST(BoundedChannel, SendThatFitsCompletesWithoutItsExecutor) {
  constexpr int kCapacity = 4;
  asio::io_context ctx;
  auto [tx, rx] = core::make_bounded_channel<Item>(kCapacity);
  int accepted = 0;
  asio::co_spawn(
      ctx,
      [tx = std::move(tx), &ctx, &accepted]() mutable -> asio::awaitable<void> {
        ctx.stop();  // no handler runs after this one
        for (int i = 0; i < kCapacity; ++i) {
          if (!co_await tx.send(Item(i))) co_return;
          ++accepted;
        }
      },
      asio::detached);
  ctx.run();
  ASSERT_EQ(accepted, kCapacity);
  for (int i = 0; i < kCapacity; ++i) {
    auto item = rx.receive_blocking();
    ASSERT_TRUE(item.has_value()) << i;
    EXPECT_EQ(std::get<int>(*item), i);
  }
}

// A reader asleep in receive_blocking is woken by the send itself: an item sent just before the
// producer waits (a paced stream: one event, then the network) reaches it while the producer
// still waits.
TEST(BoundedChannel, ItemSentBeforeTheProducerWaitsIsDelivered) {
  auto [tx, rx] = core::make_bounded_channel<Item>(core::kStreamChannelCapacity);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // The producer and its timer on one strand of the pool: the timer is touched only there, never
  // from two pool threads at once.
  auto strand = asio::make_strand(core::runtime_executor());
  auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::seconds(60));
  std::promise<void> producer_done;
  asio::co_spawn(
      strand,
      [tx = std::move(tx), timer, resumed]() mutable -> asio::awaitable<void> {
        co_await tx.send(Item(1));
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        resumed->store(true);
      },
      [&producer_done](std::exception_ptr) { producer_done.set_value(); });
  auto item = rx.receive_blocking();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<int>(*item), 1);
  EXPECT_FALSE(resumed->load());
  // An expiry in the past ends the wait whether or not the producer has reached it yet.
  asio::post(strand, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  producer_done.get_future().wait();
  EXPECT_TRUE(resumed->load());
}

// try_receive never waits: nothing yet, then the buffered items in order (taking one makes room for
// a waiting sender), nothing again while the producer has not run, then the end, repeated.
TEST(BoundedChannel, TryReceiveTakesOnlyWhatIsThere) {
  asio::io_context ctx;
  auto [tx, rx] = core::make_bounded_channel<Item>(2);
  EXPECT_FALSE(rx.try_receive().has_value());
  asio::co_spawn(
      ctx,
      [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          if (!co_await tx.send(Item(i))) co_return;
        }
        tx.close();
      },
      asio::detached);
  ctx.poll();  // two items buffered, the third send waits for room
  for (int i = 0; i < 3; ++i) {
    auto item = rx.try_receive();
    ASSERT_TRUE(item.has_value() && item->has_value()) << i;
    EXPECT_EQ(std::get<int>(**item), i);
  }
  EXPECT_FALSE(rx.try_receive().has_value());  // not closed until the producer runs again
  ctx.poll();
  for (int i = 0; i < 2; ++i) {
    auto end = rx.try_receive();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

// try_receive_all takes everything buffered at once, in order, a waiting sender's item with it;
// it reports the end only once the producer has closed and nothing is left.
TEST(BoundedChannel, TryReceiveAllTakesEverythingThere) {
  asio::io_context ctx;
  auto [tx, rx] = core::make_bounded_channel<Item>(2);
  std::vector<Item> got;
  EXPECT_FALSE(rx.try_receive_all(got));
  EXPECT_TRUE(got.empty());
  asio::co_spawn(
      ctx,
      [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          if (!co_await tx.send(Item(i))) co_return;
        }
        tx.close();
      },
      asio::detached);
  ctx.poll();  // two items buffered, the third send waits for room
  EXPECT_FALSE(rx.try_receive_all(got));
  EXPECT_EQ(got.size(), 3u);  // the waiting sender's item came along
  ctx.poll();                 // the released sender goes on: the last two fit, then the close
  EXPECT_TRUE(rx.try_receive_all(got));
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::get<int>(got[static_cast<std::size_t>(i)]), i);
  EXPECT_TRUE(rx.try_receive_all(got));
  EXPECT_EQ(got.size(), 5u);
}

// close_with's item comes after everything buffered, a full channel and a waiting sender's item
// included, whichever way the reader takes items; after the receiver has gone it is dropped.
TEST(BoundedChannel, CloseWithPutsItsItemLastEvenWhenFull) {
  enum class Take { One, Each, Blocking };
  for (Take how : {Take::One, Take::Each, Take::Blocking}) {
    SCOPED_TRACE(static_cast<int>(how));
    asio::io_context ctx;
    auto [tx, rx] = core::make_bounded_channel<Item>(2);
    auto sender = std::make_shared<ChannelSender<Item>>(std::move(tx));
    asio::co_spawn(
        ctx,
        [sender]() -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) co_await sender->send(Item(i));
        },
        asio::detached);
    ctx.poll();  // two buffered, the third waits for room
    sender->close_with(Item("last"));
    sender->close_with(Item("ignored"));  // closed already
    std::vector<Item> got;
    for (bool ended = false; !ended;) {
      if (how == Take::Each) {
        ended =
            rx.try_receive_each([&got](Item&& item) noexcept { got.push_back(std::move(item)); });
        ctx.poll();
        continue;
      }
      std::optional<Item> item;
      if (how == Take::One) {
        auto one = rx.try_receive();
        ASSERT_TRUE(one.has_value());
        item = std::move(*one);
      } else {
        item = rx.receive_blocking();
      }
      ctx.poll();
      ended = !item.has_value();
      if (item) got.push_back(std::move(*item));
    }
    EXPECT_EQ(got, (std::vector<Item>{Item(0), Item(1), Item(2), Item("last")}));
  }
  auto [tx, rx] = core::make_bounded_channel<Item>(2);
  rx.close();
  tx.close_with(Item("dropped"));
  EXPECT_EQ(rx.try_receive(), std::optional<std::optional<Item>>(std::in_place));
}

// The producer waits while the channel is full and stops when the consumer drops its end.
TEST(BoundedChannel, DroppedReceiverReleasesBlockedSender) {
  auto [tx, rx] = core::make_bounded_channel<Item>(2);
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
  auto [tx, rx] = core::make_bounded_channel<Item>(1);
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
}  // namespace welko::core
