#include "core/runtime/handler_reserve.hpp"

#include <gtest/gtest.h>

// Not under a sanitizer, whose runtime owns the allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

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
#include <memory>
#include <new>
#include <vector>

// Asio's handler memory reaches the C library through welko's aligned_alloc, which asks memalign:
// refusing memalign here stands for memory that stays short while a handler is torn down. The
// other allocation functions are left alone, so the test's own work is unaffected.
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace {
std::atomic<bool> g_refuse_memalign{false};
}  // namespace

extern "C" void* memalign(std::size_t alignment, std::size_t size) {
  if (g_refuse_memalign.load(std::memory_order_relaxed)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

namespace welko::core {
namespace {

namespace asio = boost::asio;

// Refuses memalign for its scope.
struct RefuseMemalign {
  RefuseMemalign() { g_refuse_memalign = true; }
  ~RefuseMemalign() { g_refuse_memalign = false; }
};

// Destroying a context destroys the operation a coroutine waits on, and with it the handler that
// owns the coroutine's frames; Asio's awaitable_thread destructor then posts their unwinding, which
// allocates. With no memory and no reserve, that bad_alloc leaves a destructor and ends the
// process; the reserve serves it, and the frames unwind.
TEST(HandlerReserve, AHandlerThatOwnsACoroutineIsTornDownWhenMemoryIsRefused) {
  replenish_handler_reserve();
  ASSERT_EQ(handler_reserve_available(), kHandlerReserveBlocks);
  const std::size_t drawn_before = handler_reserve_drawn();
  bool unwound = false;
  {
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
    ctx->poll();  // the coroutine now waits on its timer
    ASSERT_FALSE(unwound);
    RefuseMemalign refused;
    ctx.reset();
  }
  EXPECT_TRUE(unwound) << "the coroutine's frames were not unwound";
  EXPECT_GT(handler_reserve_drawn(), drawn_before) << "the teardown never needed the reserve";
  EXPECT_LT(handler_reserve_available(), kHandlerReserveBlocks);

  // Once memory is back, the next call's top-up fills it again.
  replenish_handler_reserve();
  EXPECT_EQ(handler_reserve_available(), kHandlerReserveBlocks);
  {
    SCOPED_TRACE("a top-up while memory is still refused keeps what it has");
    const std::size_t before = handler_reserve_available();
    RefuseMemalign refused;
    // Called through a pointer the compiler cannot see through, which could otherwise drop an
    // allocation whose block is only freed.
    void* (*volatile allocate)(std::size_t, std::size_t) = &aligned_alloc;
    void* p = allocate(16, 64);
    ASSERT_NE(p, nullptr) << "a refusal was not answered from the reserve";
    replenish_handler_reserve();
    EXPECT_EQ(handler_reserve_available(), before - 1);
    std::free(p);
  }
  {
    SCOPED_TRACE("the last blocks go only to a teardown while an exception unwinds");
    replenish_handler_reserve();
    void* (*volatile allocate)(std::size_t, std::size_t) = &aligned_alloc;
    std::vector<void*> taken;
    RefuseMemalign refused;
    while (void* p = allocate(16, 64)) taken.push_back(p);
    EXPECT_EQ(taken.size(), kHandlerReserveBlocks - kHandlerReserveForUnwinding);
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

}  // namespace
}  // namespace welko::core

#endif
