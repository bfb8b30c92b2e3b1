// StreamTrace and StreamTimeouts over scripted chunk streams (no network).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <thread>

#include "core/runtime/drive_pauses.hpp"
#include "support/fake_recorder.hpp"
#include "support/out_of_memory_recorder.hpp"
#include "transport/stream/fake_chunk_stream.hpp"
#include "transport/stream/stream_timeouts.hpp"
#include "transport/stream/stream_trace.hpp"

namespace welko::transport {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;
using testing::ScriptedChunkStream;
using testing::ScriptedItem;
using welko::testing::FakeRecorder;
using Clock = std::chrono::steady_clock;

// What a consumer saw: chunk texts, and the display text of an error item, then "<end>". The reads
// run on `ctx`, which the caller declares before the stream: a stream keeps what it made on the
// context of its reads (StreamTimeouts' timer) until it is destroyed, so every read of one stream
// runs on one context that outlives it.
std::vector<std::string> drain(boost::asio::io_context& ctx, core::AsyncStream<ByteChunk>& s,
                               std::size_t max_items = 1000) {
  std::vector<std::string> out;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        while (out.size() < max_items) {
          auto item = co_await s.next();
          if (!item) {
            out.push_back("<end>");
            break;
          }
          out.push_back(item->ok() ? item->value() : core::fmt_core_error(item->error()));
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.restart();
  ctx.run();
  return out;
}

std::deque<ScriptedItem> every(std::chrono::milliseconds gap, int n, std::string text = "c") {
  std::deque<ScriptedItem> s;
  for (int i = 0; i < n; ++i) s.push_back({gap, ByteChunk(text)});
  return s;
}

TEST(StreamTimeouts, DeadlinesAndTheirTexts) {
  struct Case {
    const char* name;
    core::TimeoutConfiguration t;
    std::chrono::milliseconds started_ago;
    std::deque<ScriptedItem> script;
    std::string want_last_error;
    bool inner_polled;  // false: the deadline had passed before the first read
  };
  std::vector<Case> cases;
  cases.push_back({"first chunk deadline passed while connecting",
                   {std::nullopt, 500, std::nullopt},
                   800ms,
                   every(0ms, 3),
                   "request timed out: first chunk timeout",
                   false});
  cases.push_back({"first chunk never comes",
                   {std::nullopt, 100, std::nullopt},
                   0ms,
                   every(5000ms, 1),
                   "request timed out: first chunk timeout",
                   true});
  cases.push_back({"idle gap after chunks",
                   {std::nullopt, std::nullopt, 200},
                   0ms,
                   [] {
                     auto s = every(10ms, 3);
                     s.push_back({5000ms, ByteChunk(std::string("late"))});
                     return s;
                   }(),
                   "request timed out: chunk idle timeout",
                   true});
  cases.push_back({"total while chunks keep coming",
                   {300, std::nullopt, 200},
                   0ms,
                   every(20ms, 1000),
                   "request timed out: total timeout",
                   true});
  cases.push_back({"equal first-chunk and total deadlines name the first chunk",
                   {150, 150, std::nullopt},
                   0ms,
                   every(5000ms, 1),
                   "request timed out: first chunk timeout",
                   true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto polls = std::make_shared<int>(0);
    boost::asio::io_context ctx;
    StreamTimeouts s(c.t, Clock::now() - c.started_ago,
                     std::make_unique<ScriptedChunkStream>(std::move(c.script), polls),
                     std::nullopt);
    auto items = drain(ctx, s);
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[items.size() - 2], c.want_last_error);
    EXPECT_EQ(items.back(), "<end>");
    EXPECT_EQ(*polls > 0, c.inner_polled);
    EXPECT_EQ(drain(ctx, s), std::vector<std::string>{"<end>"});  // finished for good
  }
}

// A body with one chunk at hand, then nothing: try_next finds nothing more, and wait_until notes
// its deadline, then blocks until it.
class NothingAtHand final : public core::AsyncStream<ByteChunk> {
 public:
  explicit NothingAtHand(std::optional<Clock::time_point>& waited) : waited_(waited) {}
  boost::asio::awaitable<std::optional<ByteChunk>> next() override { co_return std::nullopt; }
  bool try_next(std::optional<ByteChunk>& item) override {
    if (taken_) return false;
    taken_ = true;
    item.emplace(std::string("c"));
    return true;
  }
  core::WaitEnd wait_until(Clock::time_point deadline) override {
    waited_ = deadline;
    std::this_thread::sleep_until(deadline);
    return core::WaitEnd::Ready;
  }

 private:
  std::optional<Clock::time_point>& waited_;
  bool taken_ = false;
};

// A read-on's wait (a stream read past its last event) ends by the idle and total limits when they
// come first, and a try after a wait that ran to one of them yields that time-out, as next()
// would; a try before any wait never times out.
TEST(StreamTimeouts, AReadOnWaitEndsAtTheStreamsOwnLimits) {
  struct Case {
    const char* name;
    core::TimeoutConfiguration t;
    const char* want_after_wait;  // the item a try yields after the wait; null: none at hand
  };
  const Case cases[] = {
      {"no limit: the reader's deadline", {std::nullopt, std::nullopt, std::nullopt}, nullptr},
      {"idle limit first",
       {std::nullopt, std::nullopt, 50},
       "request timed out: chunk idle timeout"},
      {"total limit first", {50, std::nullopt, std::nullopt}, "request timed out: total timeout"},
      {"reader's deadline first", {std::nullopt, std::nullopt, 60000}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clock::time_point> waited;
    const Clock::time_point start = Clock::now();
    StreamTimeouts s(c.t, start, std::make_unique<NothingAtHand>(waited), std::nullopt);
    std::optional<ByteChunk> item;
    ASSERT_TRUE(s.try_next(item));
    EXPECT_TRUE(item && item->ok());
    EXPECT_FALSE(s.try_next(item));
    const Clock::time_point asked = Clock::now();
    const Clock::time_point deadline = asked + 200ms;
    ASSERT_EQ(s.wait_until(deadline), core::WaitEnd::Ready);
    ASSERT_TRUE(waited);
    if (c.want_after_wait == nullptr) {
      EXPECT_EQ(*waited, deadline);
      EXPECT_FALSE(s.try_next(item));
    } else {
      EXPECT_LE(*waited, asked + 60ms);  // far before the reader's 200 ms
      ASSERT_TRUE(s.try_next(item));
      ASSERT_TRUE(item && !item->ok());
      EXPECT_EQ(core::fmt_core_error(item->error()), c.want_after_wait);
      EXPECT_TRUE(s.try_next(item));
      EXPECT_FALSE(item);  // ended for good
    }
  }
}

// The idle clock starts when the reader asks: chunks that wait while it is busy elsewhere are its
// to take, however long it took, and never give way to an idle time-out.
TEST(StreamTimeouts, ASlowReaderGetsTheBufferedChunks) {
  auto polls = std::make_shared<int>(0);
  boost::asio::io_context ctx;
  StreamTimeouts s({std::nullopt, std::nullopt, 50}, Clock::now(),
                   std::make_unique<ScriptedChunkStream>(every(0ms, 5), polls), std::nullopt);
  EXPECT_EQ(drain(ctx, s, 1), std::vector<std::string>{"c"});
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(drain(ctx, s), (std::vector<std::string>{"c", "c", "c", "c", "<end>"}));
}

// A read that completes only after the deadline (no suspension: the timer cannot win). A chunk in
// hand is handed on for the idle limit, which stands for the server's silence; the total limit
// bounds the whole call and yields its time-out. Each late read takes longer than its limit from
// the moment it is asked for, so no verdict hangs on when the test thread gets to run: a first
// read that comes past the total limit is not made, with the same verdict.
TEST(StreamTimeouts, ChunkReadPastTheDeadline) {
  struct LateChunks final : core::AsyncStream<ByteChunk> {
    explicit LateChunks(int first_late) : first_late(first_late) {}
    boost::asio::awaitable<std::optional<ByteChunk>> next() override {
      if (reads == 3) co_return std::nullopt;
      if (reads++ >= first_late) std::this_thread::sleep_for(80ms);
      co_return ByteChunk(std::string("c"));
    }
    int first_late;
    int reads = 0;
  };
  struct Case {
    const char* name;
    core::TimeoutConfiguration t;
    int first_late;  // the index of the first read that takes 80 ms
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"idle", {std::nullopt, std::nullopt, 30}, 1, {"c", "c", "c", "<end>"}},
      {"total", {50, std::nullopt, std::nullopt}, 0, {"request timed out: total timeout", "<end>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    StreamTimeouts s(c.t, Clock::now(), std::make_unique<LateChunks>(c.first_late), std::nullopt);
    EXPECT_EQ(drain(ctx, s), c.want);
  }
}

// A stream driven by its consumer (core::DrivenProducer) is not run between two drives: the time
// its context stays undriven (core::DrivePauses) is the consumer's, and the server's chunk waits
// unread. A read pending across such a pause gets the chunk, for the first-chunk and the idle
// limit alike; a context that nobody pauses still counts the time.
//
// What the verdicts rest on, so that none hangs on when the test thread gets to run: the server
// sends a chunk 100 ms after the first read that asks for it, always past a 50 ms limit counted
// from no later than that read; and a pause, opened at the stream's start, lasts to the end, so
// that no driven time counts against the first-chunk or idle limit however long the drives take.
// The drives inside it stand for the consumer's, before and after its pause.
TEST(StreamTimeouts, UndrivenTimeIsNotTheServersSilence) {
  // Chunks that the server sends a set delay after the first read that asks for each, and that
  // stay until a read takes them (a cancelled read takes nothing, as the client's body does).
  struct ArriveAfter final : core::AsyncStream<ByteChunk> {
    std::deque<std::chrono::milliseconds> delays;
    std::optional<Clock::time_point> due;  // of the front chunk, once a read asked for it
    boost::asio::awaitable<std::optional<ByteChunk>> next() override {
      if (delays.empty()) co_return std::nullopt;
      if (!due) due = Clock::now() + delays.front();
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, *due);
      auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // Checked after the wait too: the wait may complete together with the cancellation.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (ec || cs.cancelled() != boost::asio::cancellation_type::none)
        co_return ByteChunk(core::CoreError::aborted());
      delays.pop_front();
      due.reset();
      co_return ByteChunk(std::string("c"));
    }
    bool awaiting_last() const { return delays.size() == 1 && due; }
  };
  struct Case {
    const char* name;
    core::TimeoutConfiguration t;
    bool first_chunk_at_once;  // else the only chunk comes 100 ms after it is asked for
    bool paused;               // the context has DrivePauses, paused from the stream's start
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"first chunk, paused", {std::nullopt, 50, std::nullopt}, false, true, {"c", "<end>"}},
      {"idle, paused", {std::nullopt, std::nullopt, 50}, true, true, {"c", "c", "<end>"}},
      {"first chunk, not paused",
       {std::nullopt, 50, std::nullopt},
       false,
       false,
       {"request timed out: first chunk timeout", "<end>"}},
      {"idle, not paused",
       {std::nullopt, std::nullopt, 50},
       true,
       false,
       {"c", "request timed out: chunk idle timeout", "<end>"}},
      // The total limit bounds the whole call: a pause counts against it, whatever came meanwhile.
      {"first chunk and total, paused past the total",
       {150, 50, std::nullopt},
       false,
       true,
       {"request timed out: total timeout", "<end>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    const auto start = Clock::now();
    if (c.paused) boost::asio::use_service<core::DrivePauses>(ctx).pause(start);
    auto owned = std::make_unique<ArriveAfter>();
    ArriveAfter& inner = *owned;
    if (c.first_chunk_at_once) inner.delays.push_back(0ms);
    inner.delays.push_back(100ms);
    StreamTimeouts s(c.t, start, std::move(owned), std::nullopt);
    std::vector<std::string> got;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          while (auto item = co_await s.next())
            got.push_back(item->ok() ? item->value() : core::fmt_core_error(item->error()));
          got.push_back("<end>");
        },
        boost::asio::detached);
    // Until the read of the last chunk is pending, or the stream has ended without it.
    while (!inner.awaiting_last() && (got.empty() || got.back() != "<end>")) ctx.run_one();
    // Undriven, past every deadline and past the chunk's sending: the deadline timer then fires
    // before the chunk is read.
    std::this_thread::sleep_for(200ms);
    ctx.run();
    EXPECT_EQ(got, c.want);
  }
}

TEST(StreamTimeouts, AbortBeforeAndDuringRead) {
  {
    SCOPED_TRACE("fired before the first read: no chunk is read, even past a deadline");
    core::AbortSignal abort;
    abort.cancel();
    auto polls = std::make_shared<int>(0);
    boost::asio::io_context ctx;
    StreamTimeouts s({std::nullopt, 1, std::nullopt}, Clock::now() - 1s,
                     std::make_unique<ScriptedChunkStream>(every(0ms, 3), polls), abort);
    EXPECT_EQ(drain(ctx, s), (std::vector<std::string>{"request aborted", "<end>"}));
    EXPECT_EQ(*polls, 0);
  }
  {
    SCOPED_TRACE("fired while waiting, no time-out set");
    core::AbortSignal abort;
    boost::asio::io_context ctx;
    StreamTimeouts s({}, Clock::now(), std::make_unique<ScriptedChunkStream>(every(10s, 1)), abort);
    std::thread t([abort] {
      std::this_thread::sleep_for(50ms);
      abort.cancel();
    });
    EXPECT_EQ(drain(ctx, s), (std::vector<std::string>{"request aborted", "<end>"}));
    t.join();
  }
}

TEST(StreamTrace, RecordsEndErrorAndAbandonment) {
  const auto start = Clock::now();
  auto capture_for = [](std::shared_ptr<FakeRecorder> rec) {
    StreamCapture c;
    c.recording = core::RecordingContext{"call-s", rec};
    c.attempt = 2;
    c.status = 200;
    c.headers = {{"x-request-id", "req-7"}};
    return c;
  };
  {
    SCOPED_TRACE("normal end");
    auto rec = std::make_shared<FakeRecorder>();
    boost::asio::io_context ctx;
    StreamTrace s(testing::chunks_of({"ab", "cd"}), "req-7", start, capture_for(rec));
    EXPECT_EQ(drain(ctx, s), (std::vector<std::string>{"ab", "cd", "<end>"}));
    auto ev = rec->events();
    ASSERT_EQ(ev.size(), 2u);
    const auto& fin = std::get<FakeRecorder::FinishStream>(ev[0]);
    EXPECT_EQ(fin.attempt, 2u);
    EXPECT_EQ(fin.response.body, std::optional<std::string>("abcd"));
    EXPECT_EQ(fin.response.stream_chunks, 2u);
    EXPECT_TRUE(fin.response.ttfb_ms.has_value());
    EXPECT_EQ(fin.error, std::nullopt);
  }
  {
    SCOPED_TRACE("a body failure carries the request id and is recorded with its text");
    auto rec = std::make_shared<FakeRecorder>();
    core::ApiCallInfo cut;
    cut.message = "Recv failure: Connection reset by peer";
    cut.is_retryable = true;
    std::deque<ScriptedItem> script;
    script.push_back({0ms, ByteChunk(std::string("ab"))});
    script.push_back({0ms, ByteChunk(core::CoreError::api_call(cut))});
    script.push_back({0ms, ByteChunk(std::string("never"))});
    StreamTrace s(std::make_unique<ScriptedChunkStream>(std::move(script)), "req-7", start,
                  capture_for(rec));
    std::optional<core::CoreError> err;
    run_coro([&]() -> boost::asio::awaitable<int> {
      while (auto item = co_await s.next()) {
        if (!item->ok()) err = item->error();
      }
      co_return 0;
    }());
    ASSERT_TRUE(err && err->api());
    EXPECT_EQ(err->api()->request_id, std::optional<std::string>("req-7"));
    EXPECT_TRUE(err->api()->is_retryable);
    EXPECT_EQ(err->api()->status_code, std::nullopt);
    const auto ev = rec->events();
    const auto& fin = std::get<FakeRecorder::FinishStream>(ev[0]);
    EXPECT_EQ(fin.error,
              std::optional<std::string>("API call error: Recv failure: Connection reset by peer"));
  }
  {
    SCOPED_TRACE("dropped after two chunks, and dropped after a time-out above it");
    for (bool with_timeout : {false, true}) {
      auto rec = std::make_shared<FakeRecorder>();
      auto destroyed = std::make_shared<bool>(false);
      {
        auto script = every(0ms, 2, "x");
        script.push_back({10s, ByteChunk(std::string("late"))});
        boost::asio::io_context ctx;
        auto trace = std::make_unique<StreamTrace>(
            std::make_unique<ScriptedChunkStream>(std::move(script), nullptr, destroyed), "r",
            start, capture_for(rec));
        if (with_timeout) {
          StreamTimeouts s({std::nullopt, std::nullopt, 100}, start, std::move(trace),
                           std::nullopt);
          EXPECT_EQ(drain(ctx, s),
                    (std::vector<std::string>{"x", "x", "request timed out: chunk idle timeout",
                                              "<end>"}));
          EXPECT_TRUE(rec->events().empty());  // the time-out did not pass through the trace
        } else {
          EXPECT_EQ(drain(ctx, *trace, 2), (std::vector<std::string>{"x", "x"}));
          EXPECT_TRUE(rec->events().empty());
        }
      }
      EXPECT_TRUE(*destroyed);
      auto ev = rec->events();
      ASSERT_EQ(ev.size(), 2u);
      const auto& fin = std::get<FakeRecorder::FinishStream>(ev[0]);
      EXPECT_EQ(fin.error, std::optional<std::string>("abandoned"));
      EXPECT_EQ(fin.response.body, std::optional<std::string>("xx"));
      EXPECT_TRUE(std::holds_alternative<FakeRecorder::Close>(ev[1]));
    }
  }
}

// A stream dropped before its end reports the abandoned body from the trace's destructor; a
// recorder that runs out of memory there ended the process (a throw out of a destructor).
TEST(StreamTrace, AbandonedWhileItsRecorderIsOutOfMemory) {
  StreamCapture c;
  c.recording =
      core::RecordingContext{"call-s", std::make_shared<welko::testing::OutOfMemoryRecorder>()};
  c.status = 200;
  c.append("captured so far");
  auto s = std::make_unique<StreamTrace>(testing::chunks_of({"ab"}), "req-7", Clock::now(),
                                         std::move(c));
  EXPECT_NO_THROW(s.reset());
}

}  // namespace
}  // namespace welko::transport
