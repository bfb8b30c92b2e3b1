#include "providers/google/video_model.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "support/mock_server.hpp"

namespace welko::providers::google {
namespace {

using namespace std::chrono_literals;

// An operation that never finishes is polled until the call's abort signal fires or the awaiting
// operation is cancelled from outside (how a Python caller's Ctrl-C arrives); either ends the
// call with Aborted and no poll follows.
TEST(GoogleVideoModel, EndlessOperationStopsOnAbortOrCancellation) {
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "abort signal" : "cancelled from outside");
    testing::MockServer srv;
    srv.enqueue(R"({"status":200,"body":"{\"name\":\"ops/1\"}"})");
    srv.set_default(R"({"status":200,"body":"{\"name\":\"ops/1\",\"done\":false}"})");
    GoogleVideoModel model(google_model_state_new(
        google_settings_with_base_url(google_settings_new("k"), srv.url()), "veo"));
    core::VideoCallOptions options;
    options.prompt = "p";
    core::AbortSignal abort;
    if (by_signal) options.abort_signal = abort;

    boost::asio::io_context ctx(1);
    boost::asio::cancellation_signal sig;
    std::optional<core::Result<core::VideoResult>> out;
    std::exception_ptr thrown;
    auto call = [&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await model.do_generate(options));
    };
    boost::asio::co_spawn(
        ctx, call(),
        boost::asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { thrown = e; }));
    std::thread canceller([&] {
      srv.wait_requests(3);
      if (by_signal) {
        abort.cancel();
      } else {
        boost::asio::post(ctx, [&] { sig.emit(boost::asio::cancellation_type::terminal); });
      }
    });
    ctx.run();
    canceller.join();
    EXPECT_FALSE(thrown);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().kind(), core::ErrorKind::Aborted);
    const auto seen = srv.requests().size();
    EXPECT_GE(seen, 3u);
    // Nothing keeps polling once the call has ended.
    std::this_thread::sleep_for(3 * kVideoPollInterval);
    EXPECT_EQ(srv.requests().size(), seen);
  }
}

TEST(GoogleVideoModel, Identity) {
  GoogleVideoModel model(google_model_state_new(google_settings_new("k"), "veo-3.0"));
  EXPECT_EQ(model.provider_id(), "google");
  EXPECT_EQ(model.model_id(), "veo-3.0");
  EXPECT_EQ(model.specification_version(), "v4");
  EXPECT_EQ(model.max_videos_per_call(), 1u);
}

}  // namespace
}  // namespace welko::providers::google
