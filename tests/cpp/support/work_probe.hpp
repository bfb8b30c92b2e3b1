#pragma once
// Test helper: a completion handler that records, when it is destroyed uncalled, whether its
// io_context still had work at that moment. A handler holds the waiting coroutine's frames, which
// may still touch their context as they go: a holder must destroy it before it lets the context
// run out of work (and its owner destroy it). An io_context that runs out of work stops, so
// stopped() tells, with no run() needed.
//
//   bool had_work = false;
//   auto h = welko::testing::work_probe(ctx, had_work);   // bound to ctx's executor
//   ... hand h to the holder, destroy the holder ...
//   EXPECT_TRUE(had_work);

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

namespace welko::testing {

class WorkProbe {
 public:
  WorkProbe(boost::asio::io_context& ctx, bool& had_work) : ctx_(&ctx), had_work_(&had_work) {}
  WorkProbe(WorkProbe&& o) noexcept
      : ctx_(std::exchange(o.ctx_, nullptr)), had_work_(o.had_work_) {}
  WorkProbe& operator=(WorkProbe&&) = delete;
  ~WorkProbe() {
    if (ctx_ != nullptr) *had_work_ = !ctx_->stopped();
  }

  template <class... Args>
  void operator()(Args&&...) {
    ctx_ = nullptr;  // called: nothing to record
  }

 private:
  boost::asio::io_context* ctx_;
  bool* had_work_;
};

inline auto work_probe(boost::asio::io_context& ctx, bool& had_work) {
  return boost::asio::bind_executor(ctx.get_executor(), WorkProbe(ctx, had_work));
}

}  // namespace welko::testing
