#include "core/runtime/thread_start.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>

namespace welko::core {
namespace {

std::size_t stack_of_this_thread() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// The stack is set on the thread itself: a process-wide default of the host's (here 16 MiB, set
// for this test alone) neither grows nor shrinks it.
TEST(ThreadStart, TheStackIsWelkosOwnWhateverTheProcessDefault) {
  pthread_attr_t host_default;
  ASSERT_EQ(pthread_getattr_default_np(&host_default), 0);
  pthread_attr_t big;
  pthread_attr_init(&big);
  pthread_attr_setstacksize(&big, std::size_t{16} << 20);
  ASSERT_EQ(pthread_setattr_default_np(&big), 0);
  pthread_attr_destroy(&big);

  std::size_t size = 0;
  StartedThread t = start_thread("the test thread", [&size] { size = stack_of_this_thread(); });
  t.join();
  pthread_setattr_default_np(&host_default);
  pthread_attr_destroy(&host_default);
  // At least the size asked for; glibc may hand over the stack of a thread that ended, up to four
  // times as large (one of this binary's earlier threads, 8 MiB), which costs no new address
  // space. The host's default would be 16 MiB or more.
  EXPECT_GE(size, kThreadStackBytes);
  EXPECT_LT(size, std::size_t{16} << 20);
}

// join waits for the body; a StartedThread dropped while its thread runs detaches it (a
// std::thread would end the process), and the body still runs to its end.
TEST(ThreadStart, JoinWaitsAndADroppedThreadRunsOnDetached) {
  std::atomic<int> ran{0};
  StartedThread joined = start_thread("the test thread", [&ran] { ran.fetch_add(1); });
  EXPECT_TRUE(joined.joinable());
  joined.join();
  EXPECT_FALSE(joined.joinable());
  EXPECT_EQ(ran.load(), 1);

  auto release = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    StartedThread dropped =
        start_thread("the test thread", [go = release->get_future().share(), done] {
          go.wait();
          done->set_value();
        });
  }
  release->set_value();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace welko::core
