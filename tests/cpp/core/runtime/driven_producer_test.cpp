#include "core/runtime/driven_producer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "core/runtime/block_on.hpp"
#include "core/runtime/bounded_channel.hpp"
#include "core/runtime/external_work.hpp"

namespace welko::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends `count` numbers, `gap` apart, then ends (the sender closes the channel). `ran_on` records
// the thread and blocking context the task ran in.
asio::awaitable<void> numbers(ChannelSender<int> tx, int count, std::chrono::milliseconds gap,
                              std::thread::id* ran_on, bool* had_context) {
  *ran_on = std::this_thread::get_id();
  *had_context = blocking_context() != nullptr;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    timer.expires_after(gap);
    co_await timer.async_wait(asio::use_awaitable);
    if (!co_await tx.send(i)) co_return;
  }
}

TEST(DrivenProducer, RunsOnlyOnTheDrivingThreadUntilAnItemIsThere) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::thread::id ran_on;
  bool had_context = false;
  auto p = DrivenProducer::start(numbers(std::move(tx), 3, 5ms, &ran_on, &had_context));
  // start ran the task up to its first wait, on this thread, as a blocking context.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(had_context);
  EXPECT_FALSE(rx.try_receive().has_value());
  // Not driven, the task makes no progress however long one waits.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(rx.try_receive().has_value());
  std::vector<int> got;
  for (;;) {
    std::optional<std::optional<int>> item;
    const bool settled = p->drive_until(
        [&] {
          item = rx.try_receive();
          return item.has_value();
        },
        DrivenProducer::Clock::now() + 5s);
    ASSERT_TRUE(settled);
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) break;  // the end
    got.push_back(**item);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(p->finished());
}

TEST(DrivenProducer, DeadlineReturnsFalseAndDestructionCancelsTheWait) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::thread::id ran_on;
  bool had_context = false;
  auto p = DrivenProducer::start(numbers(std::move(tx), 1, 1h, &ran_on, &had_context));
  const auto t0 = DrivenProducer::Clock::now();
  EXPECT_FALSE(p->drive_until([&] { return rx.try_receive().has_value(); }, t0 + 50ms));
  EXPECT_GE(DrivenProducer::Clock::now() - t0, 50ms);
  EXPECT_FALSE(p->finished());
  // The hour-long wait is cancelled and unwound: the sender goes with the task's frame.
  p->cancel_and_drain();
  EXPECT_TRUE(p->finished());
  auto end = rx.try_receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_LT(DrivenProducer::Clock::now() - t0, DrivenProducer::kDrainLimit);
  p.reset();  // a drained producer is destroyed without waiting again
}

TEST(DrivenProducer, MayBeDrivenFromAnotherThreadInTurn) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::thread::id ran_on;
  bool had_context = false;
  auto p = DrivenProducer::start(numbers(std::move(tx), 2, 1ms, &ran_on, &had_context));
  std::optional<std::optional<int>> first;
  ASSERT_TRUE(p->drive_until(
      [&] {
        first = rx.try_receive();
        return first.has_value();
      },
      DrivenProducer::Clock::now() + 5s));
  std::thread::id other;
  std::thread([&] {
    ASSERT_TRUE(p->drive_until([&] { return p->finished(); }, DrivenProducer::Clock::now() + 5s));
    other = std::this_thread::get_id();
  }).join();
  EXPECT_NE(other, std::this_thread::get_id());
  EXPECT_TRUE(p->finished());
  EXPECT_EQ(rx.try_receive(), std::optional<std::optional<int>>(1));
}

// Sends one number, then ends `gap` later: the channel closes in a later drive than the one that
// delivered the last item, as a stream whose `[DONE]` follows its finish.
asio::awaitable<void> one_then_end_later(ChannelSender<int> tx, std::chrono::milliseconds gap) {
  if (!co_await tx.send(0)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(gap);
  co_await timer.async_wait(asio::use_awaitable);
}

// A consumer that releases the producer as soon as it sees the end, from inside `ready()`: the
// drive that runs `ready()` must not touch the producer's context afterwards (a use-after-free the
// address sanitizer reports).
TEST(DrivenProducer, ReadyMayDestroyTheProducerAtTheEnd) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::unique_ptr<DrivenProducer> p =
      DrivenProducer::start(one_then_end_later(std::move(tx), 50ms));
  std::optional<std::optional<int>> first;
  ASSERT_TRUE(p->drive_until(
      [&] {
        first = rx.try_receive();
        return first.has_value();
      },
      DrivenProducer::Clock::now() + 5s));
  EXPECT_EQ(first, std::optional<std::optional<int>>(0));
  DrivenProducer* driving = p.get();
  bool saw_end = false;
  EXPECT_TRUE(driving->drive_until(
      [&] {
        auto item = rx.try_receive();
        if (!item.has_value()) return false;
        saw_end = !item->has_value();
        if (saw_end) p.reset();  // the end: release the producer at once
        return true;
      },
      DrivenProducer::Clock::now() + 5s));
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(p, nullptr);
}

// Sets `*gone` when the task's frame is destroyed, whether the task ended or not.
struct FrameGone {
  bool* gone;
  ~FrameGone() { *gone = true; }
};

// Waits an hour on a wait the cancellation does not reach (a transfer whose cancellation could
// not be queued waits so on its peer).
asio::awaitable<void> wait_out_of_reach(bool* gone) {
  FrameGone flag{gone};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Waits an hour; delivering the cancellation throws std::bad_alloc, as Asio's own delivery does
// when it finds no memory, and the wait stays.
asio::awaitable<void> wait_whose_cancellation_throws(bool* gone) {
  FrameGone flag{gone};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&timer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([](asio::cancellation_type) { throw std::bad_alloc(); });
        }
        timer.async_wait(
            [h = std::move(handler)](boost::system::error_code) mutable { std::move(h)(); });
      },
      asio::use_awaitable);
}

// Dropping a producer never throws and never waits: a task that the cancellation does not reach,
// or reaches only by a handler that throws, goes with the context, its frames destroyed. (Once,
// the drop waited out its two-second drain for such a task, and a throwing handler left the
// destructor and ended the process.)
TEST(DrivenProducer, DestructionNeitherThrowsNorWaitsForATaskItCannotStop) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*task)(bool*);
  };
  const Case cases[] = {
      {"cancellation out of reach", &wait_out_of_reach},
      {"cancellation that throws", &wait_whose_cancellation_throws},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool gone = false;
    auto p = DrivenProducer::start(c.task(&gone));
    EXPECT_FALSE(p->finished());
    const auto t0 = DrivenProducer::Clock::now();
    p.reset();
    EXPECT_LT(DrivenProducer::Clock::now() - t0, 1s);
    EXPECT_TRUE(gone);
  }
}

// Waits for a completion that another thread holds, with a hold on the context, and posts 300 ms
// later (the transport thread serving a stream's transfer); the cancellation does not reach it.
asio::awaitable<void> wait_on_another_thread(std::thread* other, bool* gone) {
  FrameGone flag{gone};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [other](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        ExternalHold hold;
        hold.take_for(ex);
        *other = std::thread([h = std::move(handler), guard = asio::make_work_guard(ex),
                              hold = std::move(hold)]() mutable {
          std::this_thread::sleep_for(300ms);
          asio::post(guard.get_executor(), std::move(h));
          guard.reset();
          hold.release();
        });
      },
      asio::use_awaitable);
}

// The drop does not wait for that thread, and the context is left alive rather than destroyed
// under it: its late post finds the context there (it is never run again, and the task's frame
// stays with it). Destroyed, the context took the post into freed memory.
TEST(DrivenProducer, AContextAnotherThreadHoldsWorkOnOutlivesTheDrop) {
  std::thread other;
  bool gone = false;
  auto p = DrivenProducer::start(wait_on_another_thread(&other, &gone));
  const auto t0 = DrivenProducer::Clock::now();
  p.reset();
  EXPECT_LT(DrivenProducer::Clock::now() - t0, 250ms);
  other.join();
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace welko::core
