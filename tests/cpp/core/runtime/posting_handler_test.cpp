#include "core/runtime/posting_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime/abort_signal.hpp"
#include "support/work_probe.hpp"

namespace welko::core {
namespace {

namespace asio = boost::asio;

// A waiter dropped unanswered (its signal or channel gone) destroys its handler, the waiting
// coroutine's frames, while the handler's context still counts the wait as work: a wrapper that
// let the work go first could let the context's owner destroy the context under those frames.
TEST(PostingHandler, AWrapperDestroyedUncalledDestroysItsHandlerBeforeItsContextRunsOutOfWork) {
  {
    SCOPED_TRACE("the wrapper itself");
    asio::io_context ctx;
    bool had_work = false;
    {
      asio::any_completion_handler<void(int)> wrapped(
          PostingHandler(testing::work_probe(ctx, had_work)));
    }
    EXPECT_TRUE(had_work);
    EXPECT_TRUE(ctx.stopped()) << "the wrapper did not let its work go";
  }
  {
    SCOPED_TRACE("an abort signal dropped with a waiter");
    asio::io_context ctx;
    bool had_work = false;
    {
      AbortSignal signal;
      signal.async_wait(testing::work_probe(ctx, had_work));
    }
    EXPECT_TRUE(had_work);
    EXPECT_TRUE(ctx.stopped()) << "the waiter did not let its work go";
  }
}

}  // namespace
}  // namespace welko::core
