#include "providers/sse_part_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <thread>

#include "core/runtime/driven_producer.hpp"
#include "support/run_coro.hpp"
#include "support/stream_parts.hpp"

namespace welko::providers {
namespace {

using core::StreamPart;

// Each event becomes one TextDelta with its data; "stop" closes as a protocol's last event does,
// "fail" with an Error part as a service's error event does; the log records every call.
class LoggingHandler final : public SseChunkHandler {
 public:
  explicit LoggingHandler(std::vector<std::string>& log) : log_(log) {}
  bool on_event(std::string_view data, std::vector<StreamPart>& out) override {
    log_.push_back("event " + std::string(data));
    if (data == "stop") return false;
    if (data == "fail") {
      out.emplace_back(StreamPart::Error{core::CoreError::invalid_response_data("failed")});
      return false;
    }
    out.emplace_back(StreamPart::TextDelta{"0", std::string(data), std::nullopt});
    return true;
  }
  void on_decoder_error(std::string message, std::vector<StreamPart>& out) override {
    log_.push_back("decoder error " + message);
    out.emplace_back(StreamPart::Error{core::CoreError::invalid_response_data(message)});
  }
  void on_body_end(std::vector<StreamPart>&) override { log_.push_back("body end"); }
  void close(std::vector<StreamPart>& out) override {
    log_.push_back("close");
    out.emplace_back(StreamPart::Finish{});
  }

 private:
  std::vector<std::string>& log_;
};

transport::SseItem event(std::string data) {
  transport::SseEvent e;
  e.data = std::move(data);
  return e;
}

struct Outcome {
  std::vector<std::string> parts;
  int reads = 0;
  bool released = false;
  std::vector<std::string> log;
};

// Reads every part; then asks twice more (the stream stays ended). `first_taken`: whether `first`
// was taken from the decoder before the stream was made (else `first` is ignored).
Outcome run(std::optional<transport::SseItem> first, std::deque<transport::SseItem> rest,
            bool first_taken = true) {
  Outcome r;
  auto decoder = std::make_unique<test::ScriptedSseDecoder>(std::move(rest), &r.released, &r.reads);
  std::vector<StreamPart> start;
  start.emplace_back(StreamPart::StreamStart{});
  auto handler = std::make_unique<LoggingHandler>(r.log);
  core::StreamPartStreamPtr stream;
  if (first_taken) {
    stream =
        sse_part_stream(std::move(decoder), std::move(first), std::move(start), std::move(handler));
  } else {
    stream = sse_part_stream(std::move(decoder), std::move(start), std::move(handler));
  }
  welko::testing::run_coro([&]() -> boost::asio::awaitable<bool> {
    // StreamStart comes before anything is read.
    auto head = co_await stream->next();
    EXPECT_EQ(r.reads, 0);
    r.parts.push_back(std::string(head->value().variant_name()));
    while (auto item = co_await stream->next()) {
      const StreamPart& p = item->value();
      std::string s(p.variant_name());
      if (const auto* d = std::get_if<StreamPart::TextDelta>(&p.value)) s += " " + d->delta;
      r.parts.push_back(s);
    }
    EXPECT_FALSE(co_await stream->next());
    EXPECT_FALSE(co_await stream->next());
    co_return true;
  }());
  return r;
}

TEST(SsePartStream, FirstItemThenDecoderUntilClose) {
  Outcome r = run(event("a"), {event("b"), event("stop"), event("never")});
  EXPECT_EQ(r.parts,
            (std::vector<std::string>{"StreamStart", "TextDelta a", "TextDelta b", "Finish"}));
  EXPECT_EQ(r.log, (std::vector<std::string>{"event a", "event b", "event stop", "close"}));
  // The first item was handed over; after "stop" the rest of the body is read to its end, so that
  // its connection is kept, and what it held reaches no handler.
  EXPECT_EQ(r.reads, 4);
  EXPECT_TRUE(r.released);
}

TEST(SsePartStream, BodyEndAndDecoderErrorsClose) {
  Outcome ended = run(std::nullopt, {event("never")});
  EXPECT_EQ(ended.parts, (std::vector<std::string>{"StreamStart", "Finish"}));
  EXPECT_EQ(ended.log, (std::vector<std::string>{"body end", "close"}));
  EXPECT_EQ(ended.reads, 0);

  Outcome failed =
      run(event("a"),
          {transport::SseError{transport::SseErrorKind::FrameTooLarge, {}, {}}, event("never")});
  EXPECT_EQ(failed.parts,
            (std::vector<std::string>{"StreamStart", "TextDelta a", "Error", "Finish"}));
  EXPECT_EQ(failed.log,
            (std::vector<std::string>{
                "event a", "decoder error SSE frame exceeded maximum allowed size", "close"}));
  EXPECT_EQ(failed.reads, 1);  // nothing is read after a failure
  EXPECT_TRUE(failed.released);

  Outcome error_event = run(event("a"), {event("fail"), event("never")});
  EXPECT_EQ(error_event.parts,
            (std::vector<std::string>{"StreamStart", "TextDelta a", "Error", "Finish"}));
  EXPECT_EQ(error_event.log, (std::vector<std::string>{"event a", "event fail", "close"}));
  EXPECT_EQ(error_event.reads, 1);
  EXPECT_TRUE(error_event.released);
}

// Adapters that check nothing before answering: the decoder is read from its first item, and an
// empty body is a body end, not an item.
TEST(SsePartStream, WithoutATakenItemTheDecoderIsReadFromTheStart) {
  Outcome r = run(std::nullopt, {event("a"), event("stop"), event("never")}, false);
  EXPECT_EQ(r.parts, (std::vector<std::string>{"StreamStart", "TextDelta a", "Finish"}));
  EXPECT_EQ(r.log, (std::vector<std::string>{"event a", "event stop", "close"}));
  EXPECT_EQ(r.reads, 4);  // on to the body's end after "stop"
  EXPECT_TRUE(r.released);

  Outcome empty = run(std::nullopt, {}, false);
  EXPECT_EQ(empty.parts, (std::vector<std::string>{"StreamStart", "Finish"}));
  EXPECT_EQ(empty.log, (std::vector<std::string>{"body end", "close"}));
  EXPECT_EQ(empty.reads, 1);
  EXPECT_TRUE(empty.released);
}

// A body whose rest, after the events next() hands out, arrives in steps: try_next() takes what
// the current step holds (nullopt: the end), wait_until() moves to the next step as a wait that
// saw more arrive, or, with no step left, blocks until its deadline; a wait `interrupted` (a
// signal handler raised) ends at once, with nothing moved. Each call is logged. `worth_reading_on`:
// false for a body whose connection ends with it.
class SteppedDecoder final : public core::AsyncStream<transport::SseItem> {
 public:
  using Step = std::deque<std::optional<transport::SseItem>>;
  SteppedDecoder(std::deque<transport::SseItem> events, std::deque<Step> steps,
                 std::vector<std::string>& log, bool worth_reading_on = true,
                 bool interrupted = false)
      : events_(std::move(events)),
        steps_(std::move(steps)),
        log_(log),
        worth_reading_on_(worth_reading_on),
        interrupted_(interrupted) {}
  ~SteppedDecoder() override { log_.push_back("released"); }
  boost::asio::awaitable<std::optional<transport::SseItem>> next() override {
    log_.push_back("next");
    if (events_.empty()) co_return std::nullopt;
    transport::SseItem item = std::move(events_.front());
    events_.pop_front();
    co_return item;
  }
  bool try_next(std::optional<transport::SseItem>& item) override {
    if (steps_.empty() || steps_.front().empty()) return false;
    item = std::move(steps_.front().front());
    steps_.front().pop_front();
    log_.push_back(item ? "take event" : "take end");
    return true;
  }
  core::WaitEnd wait_until(std::chrono::steady_clock::time_point deadline) override {
    log_.push_back("wait");
    if (interrupted_) return core::WaitEnd::Interrupted;
    if (!steps_.empty()) steps_.pop_front();
    if (steps_.empty()) std::this_thread::sleep_until(deadline);
    return core::WaitEnd::Ready;
  }
  bool worth_reading_on() const override { return worth_reading_on_; }

 private:
  std::deque<transport::SseItem> events_;
  std::deque<Step> steps_;
  std::vector<std::string>& log_;
  bool worth_reading_on_;
  bool interrupted_;
};

// What follows the protocol's last event is read on without a timer: taken at once when it has
// arrived (the response released before Finish is handed out), waited for by the body's own wait
// by the read after Finish, given up (the response released, its connection closed) when the
// grace runs out or a signal handler raises during the wait (one wait, not a loop of them until
// the grace ends). A body whose connection ends with it is not waited for at all: what has arrived
// is taken, and the response goes before Finish.
TEST(SsePartStream, ReadOnTakesWhatArrivedAndWaitsOnlyAfterFinish) {
  using Steps = std::deque<SteppedDecoder::Step>;
  struct Case {
    const char* name;
    Steps steps;
    std::vector<std::string> log;  // from the last event on; "Finish" when it was handed out
    bool worth_reading_on = true;
    bool interrupted = false;
  };
  const std::optional<transport::SseItem> end;
  const Case cases[] = {
      {"end with the last event",
       Steps{{event("late"), end}},
       {"next", "take event", "take end", "released", "Finish"}},
      {"end a moment later", Steps{{}, {end}}, {"next", "Finish", "wait", "take end", "released"}},
      {"no end within the grace", Steps{{}}, {"next", "Finish", "wait", "released"}},
      {"a signal handler raised during the wait",
       Steps{{}, {end}},
       {"next", "Finish", "wait", "released"},
       true,
       true},
      {"connection ends with the body, end not in",
       Steps{{}, {end}},
       {"next", "released", "Finish"},
       false},
      {"connection ends with the body, end in",
       Steps{{end}},
       {"next", "take end", "released", "Finish"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto decoder =
        std::make_unique<SteppedDecoder>(std::deque<transport::SseItem>{event("stop")}, c.steps,
                                         log, c.worth_reading_on, c.interrupted);
    std::vector<std::string> unused;
    auto stream = sse_part_stream(std::move(decoder), std::vector<StreamPart>{},
                                  std::make_unique<LoggingHandler>(unused));
    welko::testing::run_coro([&]() -> boost::asio::awaitable<bool> {
      while (auto item = co_await stream->next()) log.emplace_back(item->value().variant_name());
      co_return true;
    }());
    EXPECT_EQ(log, c.log);
  }
}

// A stream driven by its reader (core::DrivenProducer) whose task hands each part on and asks for
// the next at once, as the stream tasks do: the Finish part reaches the reader before the read on
// to the body's end blocks the thread, not after it.
TEST(SsePartStream, TheLastPartReachesADrivenReaderBeforeTheReadOnWaits) {
  std::vector<std::string> log;
  const std::optional<transport::SseItem> end;
  auto decoder = std::make_unique<SteppedDecoder>(std::deque<transport::SseItem>{event("stop")},
                                                  std::deque<SteppedDecoder::Step>{{}, {end}}, log);
  std::vector<std::string> unused;
  auto stream = sse_part_stream(std::move(decoder), std::vector<StreamPart>{},
                                std::make_unique<LoggingHandler>(unused));
  std::deque<std::string> handed;
  auto task = [](core::StreamPartStream& s,
                 std::deque<std::string>& out) -> boost::asio::awaitable<void> {
    // The response on its way: nothing is read while the producer starts.
    boost::asio::steady_timer on_its_way(co_await boost::asio::this_coro::executor,
                                         std::chrono::milliseconds(1));
    co_await on_its_way.async_wait(boost::asio::use_awaitable);
    while (auto item = co_await s.next()) out.emplace_back(item->value().variant_name());
    out.emplace_back("<end>");
  };
  auto producer = core::DrivenProducer::start(task(*stream, handed));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(producer->drive_until([&] { return !handed.empty(); },
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    ASSERT_FALSE(handed.empty());
    log.push_back("reader " + handed.front());
    handed.pop_front();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"next", "reader Finish", "wait", "take end", "released",
                                           "reader <end>"}));
}

}  // namespace
}  // namespace welko::providers
