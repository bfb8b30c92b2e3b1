#include "core/runtime/handler_reserve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

// Asio's handler memory reaches the C library through welko's aligned_alloc, which asks memalign:
// refusing memalign here stands for memory that stays short while a handler is torn down. The
// other allocation functions are left alone, so the test's own work is unaffected. Under a
// sanitizer the allocator is its runtime's, reached through the name its interceptor has.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WELKO_REAL_MEMALIGN __interceptor_memalign
#else
#define WELKO_REAL_MEMALIGN __libc_memalign
#endif
extern "C" void* WELKO_REAL_MEMALIGN(std::size_t alignment, std::size_t size);

namespace {
std::atomic<bool> g_refuse_memalign{false};
}  // namespace

extern "C" void* memalign(std::size_t alignment, std::size_t size) {
  if (g_refuse_memalign.load(std::memory_order_relaxed)) {
    errno = ENOMEM;
    return nullptr;
  }
  return WELKO_REAL_MEMALIGN(alignment, size);
}

namespace welko::core {
namespace {

namespace asio = boost::asio;

// Every block held for this thread: its own and the shared ones.
std::size_t held() { return handler_reserve_available_here() + handler_reserve_available(); }

// Refuses memalign for its scope.
struct RefuseMemalign {
  RefuseMemalign() { g_refuse_memalign = true; }
  ~RefuseMemalign() { g_refuse_memalign = false; }
};

// Starts a coroutine that waits on a timer in a context of its own, ready to be torn down.
std::unique_ptr<asio::io_context> context_with_a_waiting_coroutine(bool& unwound) {
  auto ctx = std::make_unique<asio::io_context>(1);
  struct Mark {
    bool* unwound;
    ~Mark() { *unwound = true; }
  };
  asio::co_spawn(
      *ctx,
      [&unwound]() -> asio::awaitable<void> {
        Mark mark{&unwound};
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      },
      asio::detached);
  ctx->poll();
  return ctx;
}

// Destroying a context destroys the operation a coroutine waits on, and with it the handler that
// owns the coroutine's frames; Asio's awaitable_thread destructor then posts their unwinding, which
// allocates. With no memory and no reserve, that bad_alloc leaves a destructor and ends the
// process; the reserve serves it, and the frames unwind.
TEST(HandlerReserve, AHandlerThatOwnsACoroutineIsTornDownWhenMemoryIsRefused) {
  replenish_handler_reserve();
  ASSERT_EQ(held(), kHandlerReserveBlocks + kThreadReserveBlocks);
  const std::size_t drawn_before = handler_reserve_drawn();
  bool unwound = false;
  {
    auto ctx = context_with_a_waiting_coroutine(unwound);
    ASSERT_FALSE(unwound);
    RefuseMemalign refused;
    ctx.reset();
  }
  EXPECT_TRUE(unwound) << "the coroutine's frames were not unwound";
  EXPECT_GT(handler_reserve_drawn(), drawn_before) << "the teardown never needed the reserve";
  EXPECT_LT(held(), kHandlerReserveBlocks + kThreadReserveBlocks);

  // Once memory is back, the next call's top-up fills it again.
  replenish_handler_reserve();
  EXPECT_EQ(held(), kHandlerReserveBlocks + kThreadReserveBlocks);
  {
    SCOPED_TRACE("a top-up while memory is still refused keeps what it has");
    const std::size_t before = held();
    RefuseMemalign refused;
    // Called through a pointer the compiler cannot see through, which could otherwise drop an
    // allocation whose block is only freed.
    void* (*volatile allocate)(std::size_t, std::size_t) = &aligned_alloc;
    void* p = allocate(16, 64);
    ASSERT_NE(p, nullptr) << "a refusal was not answered from the reserve";
    replenish_handler_reserve();
    EXPECT_EQ(held(), before - 1);
    std::free(p);
  }
  {
    SCOPED_TRACE("the last blocks go only to a teardown while an exception unwinds");
    replenish_handler_reserve();
    void* (*volatile allocate)(std::size_t, std::size_t) = &aligned_alloc;
    std::vector<void*> taken;
    RefuseMemalign refused;
    while (void* p = allocate(16, 64)) taken.push_back(p);
    EXPECT_EQ(taken.size(),
              kThreadReserveBlocks + kHandlerReserveBlocks - kHandlerReserveForUnwinding);
    struct AllocatesWhenDestroyed {
      std::vector<void*>& into;
      void* (*allocate)(std::size_t, std::size_t);
      ~AllocatesWhenDestroyed() { into.push_back(allocate(16, 64)); }
    };
    try {
      AllocatesWhenDestroyed teardown{taken, allocate};
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    ASSERT_NE(taken.back(), nullptr) << "a teardown during unwinding found the reserve closed";
    for (void* p : taken) std::free(p);
  }
  {
    SCOPED_TRACE("a request larger than a block is refused as the C library refused it");
    RefuseMemalign refused;
    void* (*volatile allocate)(std::size_t, std::size_t) = &aligned_alloc;
    EXPECT_EQ(allocate(16, kHandlerReserveBlockSize + 16), nullptr);
  }
  replenish_handler_reserve();
  EXPECT_EQ(handler_reserve_available(), kHandlerReserveBlocks);
}

// The fault: one reserve for the whole process, drained by a few dozen calls whose teardowns ran
// at once while memory stayed short, ended the process on the next. Each thread that makes calls
// now has blocks of its own, drawn on first by its refusals: a thread's teardown is served when
// the shared blocks are gone, and draws none of them while its own last.
TEST(HandlerReserve, EachCallingThreadTearsDownOnItsOwnBlocksWhenTheSharedOnesAreGone) {
  void* (*volatile allocate)(std::size_t, std::size_t) = &aligned_alloc;
  replenish_handler_reserve();
  ASSERT_EQ(handler_reserve_available_here(), kThreadReserveBlocks);

  // Threads that have made a call each wait with a coroutine to tear down; meanwhile the shared
  // blocks are drawn, as other threads' teardowns would, down to those kept for an unwinding.
  constexpr int kThreads = 4;
  struct Caller {
    bool unwound = false;
    std::size_t own_before = 0, own_after = 0;
    std::promise<void> ready, drawn;
    std::thread thread;
  };
  std::vector<Caller> callers(kThreads);
  for (Caller& c : callers) {
    c.thread = std::thread([&c] {
      replenish_handler_reserve();  // the thread's first call makes its blocks
      c.own_before = handler_reserve_available_here();
      auto ctx = context_with_a_waiting_coroutine(c.unwound);
      c.ready.set_value();
      c.drawn.get_future().wait();
      ctx.reset();  // memory is refused now
      c.own_after = handler_reserve_available_here();
    });
  }
  for (Caller& c : callers) c.ready.get_future().wait();

  std::vector<void*> taken;
  {
    RefuseMemalign refused;
    // This thread's refusals take its own blocks first, then the shared ones.
    for (std::size_t i = 0; i < kThreadReserveBlocks; ++i) taken.push_back(allocate(16, 64));
    EXPECT_EQ(handler_reserve_available_here(), 0u);
    EXPECT_EQ(handler_reserve_available(), kHandlerReserveBlocks) << "a shared block went first";
    while (void* p = allocate(16, 64)) taken.push_back(p);
    ASSERT_EQ(handler_reserve_available(), kHandlerReserveForUnwinding);
    // One after another: each one's blocks are its own, and no order between them matters.
    for (Caller& c : callers) {
      c.drawn.set_value();
      c.thread.join();
    }
  }
  for (std::size_t i = 0; i < callers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(callers[i].own_before, kThreadReserveBlocks);
    EXPECT_TRUE(callers[i].unwound) << "the coroutine's frames were not unwound";
    EXPECT_LT(callers[i].own_after, callers[i].own_before)
        << "the teardown never drew on the thread's own blocks";
  }
  EXPECT_EQ(handler_reserve_available(), kHandlerReserveForUnwinding)
      << "a thread with blocks of its own drew on the shared ones";

  // Memory is back: the next call tops up both.
  for (void* p : taken) std::free(p);
  replenish_handler_reserve();
  EXPECT_EQ(handler_reserve_available(), kHandlerReserveBlocks);
  EXPECT_EQ(handler_reserve_available_here(), kThreadReserveBlocks);
}

}  // namespace
}  // namespace welko::core
