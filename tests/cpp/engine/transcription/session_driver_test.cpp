#include "engine/transcription/session_driver.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace welko::engine {
namespace {

using Part = core::TranscriptionStreamPart;
using std::chrono::milliseconds;

constexpr milliseconds kLong{10000};

class ListStream final : public core::AsyncStream<core::TranscriptionStreamItem> {
 public:
  ListStream(std::deque<core::TranscriptionStreamItem> items, std::optional<core::AbortSignal> hang)
      : items_(std::move(items)), hang_(std::move(hang)) {}
  boost::asio::awaitable<std::optional<core::TranscriptionStreamItem>> next() override {
    if (!items_.empty()) {
      auto item = std::move(items_.front());
      items_.pop_front();
      co_return item;
    }
    if (hang_) {
      // A model waiting on the network: only the abort signal ends it.
      co_await hang_->wait();
      co_return core::TranscriptionStreamItem(core::CoreError::aborted());
    }
    co_return std::nullopt;
  }

 private:
  std::deque<core::TranscriptionStreamItem> items_;
  std::optional<core::AbortSignal> hang_;
};

class ScriptedTranscriber final : public core::Transcriber {
 public:
  std::optional<core::CoreError> open_error;
  std::deque<core::TranscriptionStreamItem> items;
  bool hang = false;
  std::string_view provider_id() const override { return "test"; }
  std::string_view model_id() const override { return "m"; }
  boost::asio::awaitable<core::Result<core::TranscriptionResult>> do_generate(
      const core::TranscriptionCallOptions&) const override {
    co_return core::CoreError::other("unused");
  }
  boost::asio::awaitable<core::Result<core::TranscriptionStreamResult>> do_stream(
      core::TranscriptionStreamOptions&& options) const override {
    if (open_error) co_return *open_error;
    core::TranscriptionStreamResult r;
    r.stream = std::make_unique<ListStream>(
        items, hang ? options.abort_signal : std::optional<core::AbortSignal>());
    co_return r;
  }
};

std::vector<std::string> drain(SessionPartsQueue& q) {
  std::vector<std::string> out;
  for (;;) {
    std::optional<SessionPartItem> item;
    auto got = q.pop_wait(kLong, item);
    if (got != SessionPartsQueue::Pop::Item) {
      EXPECT_EQ(got, SessionPartsQueue::Pop::End);
      return out;
    }
    out.push_back(item->ok() ? item->value() : "error: " + item->error().message());
  }
}

TEST(SessionDriver, PartsAsJsonThenTheEnd) {
  auto model = std::make_shared<ScriptedTranscriber>();
  model->items = {Part{Part::StreamStart{}}, Part{Part::TranscriptDelta{"i", "he", {}}},
                  core::CoreError::other("boom"), Part{Part::StreamStart{}}};
  auto q = std::make_shared<SessionPartsQueue>(kSessionPartsCapacity);
  auto driver = spawn_transcription_session(model, {}, q, core::AbortSignal());
  EXPECT_EQ(drain(*q),
            (std::vector<std::string>{
                R"({"StreamStart":{"warnings":[]}})",
                R"({"TranscriptDelta":{"id":"i","delta":"he","provider_metadata":null}})",
                "error: boom"}));
}

TEST(SessionDriver, OpeningErrorIsTheOnlyItem) {
  auto model = std::make_shared<ScriptedTranscriber>();
  model->open_error = core::CoreError::unsupported_functionality("no");
  auto q = std::make_shared<SessionPartsQueue>(4);
  auto driver = spawn_transcription_session(model, {}, q, core::AbortSignal());
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"error: no"}));
}

TEST(SessionDriver, CancelledTokenStopsADriverWaitingForRoom) {
  auto model = std::make_shared<ScriptedTranscriber>();
  for (int i = 0; i < 5; ++i) model->items.push_back(Part{Part::StreamStart{}});
  model->hang = true;
  auto q = std::make_shared<SessionPartsQueue>(2);
  core::AbortSignal token;
  auto driver = spawn_transcription_session(model, {}, q, token);
  token.cancel();
  // Nothing is read until the driver has ended.
  for (int i = 0; i < 10000 && !q->sender_closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(q->sender_closed());
  // Parts are offered without looking at the token, so the first two fill the queue whenever the
  // cancel lands; the third finds it full and the race sees the token: the driver ends there
  // instead of waiting for a reader that may never come.
  EXPECT_EQ(drain(*q).size(), 2u);
}

TEST(PartsQueue, PollLimitAndReceiverGone) {
  SessionPartsQueue q(1);
  std::optional<SessionPartItem> item;
  EXPECT_EQ(q.pop_wait(milliseconds(0), item), SessionPartsQueue::Pop::TimedOut);
  SessionPartItem a(std::string("a")), b(std::string("b"));
  EXPECT_EQ(q.try_push(a), SessionPartsQueue::Offer::Queued);
  EXPECT_EQ(q.try_push(b), SessionPartsQueue::Offer::Full);
  // An item already queued is returned even with a limit of 0.
  EXPECT_EQ(q.pop_wait(milliseconds(0), item), SessionPartsQueue::Pop::Item);
  EXPECT_EQ(item->value(), "a");
  q.close_receiver();
  EXPECT_EQ(q.try_push(b), SessionPartsQueue::Offer::Gone);
  SessionPartsQueue closed(4);
  closed.close_sender();
  EXPECT_EQ(closed.pop_wait(std::nullopt, item), SessionPartsQueue::Pop::End);
  EXPECT_EQ(closed.pop_wait(milliseconds(0), item), SessionPartsQueue::Pop::End);
}

}  // namespace
}  // namespace welko::engine
