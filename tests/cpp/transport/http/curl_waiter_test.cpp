#include "transport/http/curl_waiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "support/work_probe.hpp"

namespace welko::transport::curl {
namespace {

// A waiter, or a completion it held back, dropped unanswered (its transfer or its engine's list
// destroyed) destroys its handler, the waiting coroutine's frames, while the handler's context
// still counts the wait as work: a holder that let the work go first could let the context's owner
// destroy the context under those frames.
TEST(CurlWaiter, ADroppedWaiterDestroysItsHandlerBeforeItsContextRunsOutOfWork) {
  {
    SCOPED_TRACE("a waiter destroyed unanswered");
    asio::io_context ctx;
    bool had_work = false;
    {
      Waiter<void()> w;
      std::optional h(testing::work_probe(ctx, had_work));
      w.set(h);
    }
    EXPECT_TRUE(had_work);
    EXPECT_TRUE(ctx.stopped()) << "the waiter did not let its work go";
  }
  {
    SCOPED_TRACE("a deferred completion dropped unrun");
    asio::io_context ctx;
    bool had_work = false;
    {
      DeferredList deferred;
      Waiter<void()> w;
      std::optional h(testing::work_probe(ctx, had_work));
      w.set(h);
      w.complete_or_defer(&deferred);
      ASSERT_EQ(deferred.size(), 1u);
    }
    EXPECT_TRUE(had_work);
    EXPECT_TRUE(ctx.stopped()) << "the completion did not let its work go";
  }
}

}  // namespace
}  // namespace welko::transport::curl
