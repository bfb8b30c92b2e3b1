#include "engine/transcription/session_driver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <new>
#include <thread>

namespace welko::engine {
namespace {

using Part = core::TranscriptionStreamPart;
using std::chrono::milliseconds;

constexpr milliseconds kLong{10000};

// How a scripted stream fails once its items are out, as memory running out makes it fail.
enum class Failure {
  None,
  Throws,                // its coroutine throws std::bad_alloc
  InitiationThrows,      // an operation's initiation throws, out of the handler that resumed it
  InitiationThrowsHang,  // as InitiationThrows, with a wait on the abort signal raced alongside
};

class ListStream final : public core::AsyncStream<core::TranscriptionStreamItem> {
 public:
  ListStream(std::deque<core::TranscriptionStreamItem> items, std::optional<core::AbortSignal> hang,
             Failure failure, std::shared_ptr<std::promise<void>> read_to_end)
      : items_(std::move(items)),
        hang_(std::move(hang)),
        failure_(failure),
        read_to_end_(std::move(read_to_end)) {}
  boost::asio::awaitable<std::optional<core::TranscriptionStreamItem>> next() override {
    if (!items_.empty()) {
      auto item = std::move(items_.front());
      items_.pop_front();
      co_return item;
    }
    switch (failure_) {
      case Failure::None:
        break;
      case Failure::Throws:
        throw std::bad_alloc();
      case Failure::InitiationThrows:
      case Failure::InitiationThrowsHang:
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [](auto) { throw std::bad_alloc(); }, boost::asio::use_awaitable);
        break;
    }
    if (hang_) {
      // A model waiting on the network: only the abort signal ends it.
      co_await hang_->wait();
      co_return core::TranscriptionStreamItem(core::CoreError::aborted());
    }
    if (read_to_end_) read_to_end_->set_value();
    co_return std::nullopt;
  }

 private:
  std::deque<core::TranscriptionStreamItem> items_;
  std::optional<core::AbortSignal> hang_;
  Failure failure_;
  std::shared_ptr<std::promise<void>> read_to_end_;  // set when the end is read; at most once
};

class ScriptedTranscriber final : public core::Transcriber {
 public:
  std::optional<core::CoreError> open_error;
  std::deque<core::TranscriptionStreamItem> items;
  bool hang = false;
  Failure failure = Failure::None;
  std::shared_ptr<std::promise<void>> read_to_end;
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
        items, hang ? options.abort_signal : std::optional<core::AbortSignal>(), failure,
        read_to_end);
    co_return r;
  }
};

// Every item as text ("error: ..." for an error item), "abandoned" for Pop::Abandoned, up to the
// end.
std::vector<std::string> drain(SessionPartsQueue& q) {
  std::vector<std::string> out;
  for (;;) {
    std::optional<SessionPartItem> item;
    auto got = q.pop_wait(kLong, item);
    if (got == SessionPartsQueue::Pop::Abandoned) {
      out.push_back("abandoned");
      continue;
    }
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

// Guards the fault where the end came only once the model's stream had ended, a step after the
// Finish part (the model closes its socket in between, for up to seconds): a poll with a limit of
// 0 right after Finish found nothing. The model here holds its stream open after Finish until
// told, so the end can come from nothing but the Finish part.
TEST(SessionDriver, TheFinishPartBringsTheEndWithIt) {
  auto model = std::make_shared<ScriptedTranscriber>();
  model->items = {Part{Part::StreamStart{}}, Part{Part::Finish{"hi", {}, {}, {}, {}}}};
  model->hang = true;
  auto q = std::make_shared<SessionPartsQueue>(kSessionPartsCapacity);
  core::AbortSignal token;
  auto driver = spawn_transcription_session(model, {}, q, token);
  std::optional<SessionPartItem> item;
  ASSERT_EQ(q->pop_wait(kLong, item), SessionPartsQueue::Pop::Item);
  ASSERT_EQ(q->pop_wait(kLong, item), SessionPartsQueue::Pop::Item);
  EXPECT_EQ(item->value(), R"({"Finish":{"text":"hi","segments":[],"language":null,)"
                           R"("duration_in_seconds":null,"provider_metadata":null}})");
  EXPECT_EQ(q->pop_wait(milliseconds(0), item), SessionPartsQueue::Pop::End);
  token.cancel();  // lets the model end
}

// What the model yields after Finish reaches no one, and its stream is still read to its end,
// where a model closes its connection. Guards against a driver that stops at the first item after
// Finish (the queue refuses it), dropping the stream before its close.
TEST(SessionDriver, AfterFinishTheStreamIsReadToItsEnd) {
  auto model = std::make_shared<ScriptedTranscriber>();
  model->items = {Part{Part::Finish{}}, Part{Part::StreamStart{}}, Part{Part::StreamStart{}}};
  model->read_to_end = std::make_shared<std::promise<void>>();
  auto read_to_end = model->read_to_end->get_future();
  auto q = std::make_shared<SessionPartsQueue>(kSessionPartsCapacity);
  auto driver = spawn_transcription_session(model, {}, q, core::AbortSignal());
  ASSERT_EQ(read_to_end.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(drain(*q).size(), 1u);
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

// A driver that memory ran out for ended its queue as if the session were complete (its frame's
// destructor closed it), or, when the throw left a handler on the pool, ended the process: the
// consumer must read the parts already out, then the failure, then the end; and a driver waiting
// on its model when a handler of its threw is aborted too, not left waiting.
TEST(SessionDriver, AFailedAllocationEndsTheQueueAsAbandoned) {
  struct Case {
    const char* name;
    Failure failure;
    bool hang;
  };
  static const Case kCases[] = {
      {"the stream's coroutine throws", Failure::Throws, false},
      {"an initiation throws", Failure::InitiationThrows, false},
      {"an initiation throws, the model waits on its abort", Failure::InitiationThrowsHang, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedTranscriber>();
    model->items = {Part{Part::StreamStart{}}};
    model->failure = c.failure;
    model->hang = c.hang;
    auto q = std::make_shared<SessionPartsQueue>(kSessionPartsCapacity);
    core::AbortSignal token;
    auto driver = spawn_transcription_session(model, {}, q, token);
    EXPECT_EQ(drain(*q),
              (std::vector<std::string>{R"({"StreamStart":{"warnings":[]}})", "abandoned"}));
    if (c.failure != Failure::Throws) {
      EXPECT_TRUE(token.cancelled());
    }
  }
}

// The session's other calls (an audio push) report how it failed without reading the queue: the
// error item it ended with, or the abandonment; nothing for a session that ended well or was
// closed (the abort its model then reports is not a failure of the session).
TEST(SessionDriver, TheFailureIsKeptApartFromTheQueue) {
  struct Case {
    const char* name;
    std::optional<core::CoreError> open_error;
    std::optional<core::CoreError> last_item;
    Failure failure;
    bool closed;
    const char* kept;  // the kept item's message, "abandoned", or nullptr for no failure
  };
  const Case kCases[] = {
      {"ended well", std::nullopt, std::nullopt, Failure::None, false, nullptr},
      {"an error item", std::nullopt, core::CoreError::other("boom"), Failure::None, false, "boom"},
      {"the opening failed", core::CoreError::other("no"), std::nullopt, Failure::None, false,
       "no"},
      {"closed while the model waits", std::nullopt, std::nullopt, Failure::None, true, nullptr},
      {"memory ran out", std::nullopt, std::nullopt, Failure::InitiationThrows, false, "abandoned"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedTranscriber>();
    model->open_error = c.open_error;
    model->items = {Part{Part::StreamStart{}}};
    if (c.last_item) model->items.push_back(*c.last_item);
    model->failure = c.failure;
    model->hang = c.closed;
    auto q = std::make_shared<SessionPartsQueue>(kSessionPartsCapacity);
    core::AbortSignal token;
    auto driver = spawn_transcription_session(model, {}, q, token);
    if (c.closed) token.cancel();
    for (int i = 0; i < 10000 && !q->sender_closed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(q->sender_closed());
    const SessionPartsQueue::Failure failure = q->failure();
    const std::string kept = failure.item        ? failure.item->error().message()
                             : failure.abandoned ? "abandoned"
                                                 : "";
    EXPECT_EQ(kept, c.kept ? c.kept : "");
    // Kept, not taken: the read still reports it in its place.
    drain(*q);
    EXPECT_EQ(q->failure().item, failure.item);
  }
}

// Guards the fault where a failure that waited for room behind parts a slow reader left in the
// queue counted only once queued: meanwhile the session's audio pushes were taken.
TEST(SessionDriver, AFailureWaitingForRoomCountsAtOnce) {
  auto model = std::make_shared<ScriptedTranscriber>();
  model->items = {Part{Part::StreamStart{}}, Part{Part::StreamStart{}},
                  core::CoreError::other("boom")};
  auto q = std::make_shared<SessionPartsQueue>(2);
  auto driver = spawn_transcription_session(model, {}, q, core::AbortSignal());
  ASSERT_TRUE(q->wait_settled(kLong));
  EXPECT_FALSE(q->sender_closed());  // the failure still waits for room
  ASSERT_TRUE(q->failure().item);
  EXPECT_EQ(q->failure().item->error().message(), "boom");
  EXPECT_EQ(drain(*q),
            (std::vector<std::string>{R"({"StreamStart":{"warnings":[]}})",
                                      R"({"StreamStart":{"warnings":[]}})", "error: boom"}));
}

// What failure() says matches what the read says: a kept failure whose item never got into the
// queue gives way to the abandonment the read reports; one already queued stays.
TEST(PartsQueue, AKeptFailureAndAnAbandonedSender) {
  struct Case {
    const char* name;
    bool queued;
    const char* kept;  // the kept item's message, or nullptr
  };
  static const Case kCases[] = {
      {"abandoned before the failure found room", false, nullptr},
      {"abandoned after the failure was queued", true, "boom"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SessionPartsQueue q(4);
    SessionPartItem failing(core::CoreError::other("boom"));
    q.keep_failure(std::make_shared<const SessionPartItem>(failing));
    if (c.queued) {
      ASSERT_EQ(q.try_push(failing, SessionPartsQueue::Item::Failure),
                SessionPartsQueue::Offer::Queued);
    }
    q.abandon_sender();
    const SessionPartsQueue::Failure failure = q.failure();
    EXPECT_TRUE(failure.abandoned);
    EXPECT_EQ(failure.item ? failure.item->error().message() : "", c.kept ? c.kept : "");
  }
  // Nothing follows the end: a failure kept after it is ignored.
  SessionPartsQueue closed(4);
  closed.close_sender();
  closed.keep_failure(std::make_shared<const SessionPartItem>(core::CoreError::other("late")));
  EXPECT_FALSE(closed.failure().item);
}

TEST(PartsQueue, AnAbandonedSenderEndsWithOneFailureAfterTheQueuedItems) {
  SessionPartsQueue q(4);
  SessionPartItem a(std::string("a")), b(std::string("b"));
  ASSERT_EQ(q.try_push(a), SessionPartsQueue::Offer::Queued);
  q.abandon_sender();
  // Nothing may follow the failure the consumer is to see.
  EXPECT_EQ(q.try_push(b), SessionPartsQueue::Offer::Gone);
  // A normal close after the abandonment does not hide it.
  q.close_sender();
  EXPECT_EQ(drain(q), (std::vector<std::string>{"a", "abandoned"}));
  std::optional<SessionPartItem> item;
  EXPECT_EQ(q.pop_wait(milliseconds(0), item), SessionPartsQueue::Pop::End);
  // A sender that closed normally is not abandoned afterwards.
  SessionPartsQueue closed(4);
  closed.close_sender();
  closed.abandon_sender();
  EXPECT_EQ(drain(closed), std::vector<std::string>{});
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
