#include "engine/generation/stream_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/records/stream_part.hpp"
#include "core/runtime/runtime.hpp"
#include "support/scoped_recording.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using core::StreamPart;
using testing::items;

StreamPart delta(std::string t) { return StreamPart::TextDelta{"0", std::move(t), std::nullopt}; }

// What a reader on a foreign thread (the Python iterator) sees: texts, "!<error text>", then end.
std::vector<std::string> drain(core::ChannelReceiver<StreamItem>& rx) {
  std::vector<std::string> out;
  while (auto item = rx.receive_blocking()) {
    out.push_back(item->ok() ? item->value() : "!" + core::fmt_core_error(item->error()));
  }
  return out;
}

std::shared_ptr<testing::ScriptedModel> model_with(std::vector<testing::Item> parts) {
  auto m = std::make_shared<testing::ScriptedModel>();
  m->stream_items = std::move(parts);
  return m;
}

TEST(StreamTasks, ErrorMidStreamIsOneItemAfterThePartsThenTheEnd) {
  auto model = model_with(
      items(delta("a"), delta("b"), delta("c"), core::CoreError::timeout("gap"), delta("never")));
  auto [tx, rx] = make_stream_channel();
  boost::asio::co_spawn(core::runtime_executor(),
                        stream_parts_task(model, std::string("p"), {}, std::move(tx)),
                        boost::asio::detached);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{R"({"TextDelta":{"id":"0","delta":"a"}})",
                                                 R"({"TextDelta":{"id":"0","delta":"b"}})",
                                                 R"({"TextDelta":{"id":"0","delta":"c"}})",
                                                 "!request timed out: gap"}));
  EXPECT_FALSE(rx.receive_blocking().has_value());  // and the end repeats
}

TEST(StreamTasks, OpenFailureIsTheOnlyItem) {
  auto model = model_with({});
  model->stream_error = core::CoreError::invalid_argument("nope");
  for (bool openai : {false, true}) {
    auto [tx, rx] = make_stream_channel();
    auto task =
        openai ? stream_openai_chunks_task(model, std::string("p"), {}, std::move(tx), true, true)
               : stream_parts_task(model, std::string("p"), {}, std::move(tx));
    boost::asio::co_spawn(core::runtime_executor(), std::move(task), boost::asio::detached);
    EXPECT_EQ(drain(rx), std::vector<std::string>{"!invalid argument: nope"});
  }
}

TEST(StreamTasks, OpenAiFormTurnsErrorsIntoChunks) {
  auto model = model_with(items(delta("a"), core::CoreError::timeout("gap")));
  auto [tx, rx] = make_stream_channel();
  boost::asio::co_spawn(
      core::runtime_executor(),
      stream_openai_chunks_task(model, std::string("p"), {}, std::move(tx), true, true),
      boost::asio::detached);
  const auto out = drain(rx);
  ASSERT_EQ(out.size(), 4u);  // role, "a", error chunk, final chunk
  EXPECT_NE(out[2].find(R"("delta":{"content":"[error] request timed out: gap"})"),
            std::string::npos);
  EXPECT_NE(out[3].find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_NE(out[3].find(R"("model":"scripted-1")"), std::string::npos);
}

// Dropping the reader ends the task at its next send and drops the model's stream; the recording
// gets "cancelled".
TEST(StreamTasks, DroppedReaderCancelsTheCall) {
  testing::ScopedRecording rec;
  std::vector<testing::Item> many;
  for (int i = 0; i < 500; ++i) many.push_back(core::StreamPart(delta("x")));
  auto model = model_with(std::move(many));
  auto probe = model->probe;
  {
    auto [tx, rx] = make_stream_channel();
    boost::asio::co_spawn(core::runtime_executor(),
                          stream_parts_task(model, std::string("p"), {}, std::move(tx)),
                          boost::asio::detached);
    ASSERT_TRUE(rx.receive_blocking().has_value());
  }
  for (int i = 0; i < 3000 && !probe->dropped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(probe->dropped);
  EXPECT_LT(probe->items_read, 500);
  const auto ops = rec.recorder->ops();
  EXPECT_EQ(ops[ops.size() - 2], "finish_call cancelled");
}

// The recycled item buffers. The pool is the thread's, and earlier tests on this thread may have
// left buffers in it, so these tests bound what they see instead of counting exactly.

// Taken buffers are empty (a recycled one must not carry the previous item's text into the next),
// and however many buffers readers hand back, the pool keeps at most kRecycledItemBuffers.
TEST(ItemBufferPool, HandsBackClearedBuffersAndStaysWithinItsBound) {
  // Empty the pool of what earlier tests left: more takes than it can hold.
  std::vector<std::string> earlier;
  for (std::size_t i = 0; i < 2 * kRecycledItemBuffers; ++i) earlier.push_back(take_item_buffer());
  // Returned buffers are marked by a capacity no fresh buffer has.
  constexpr std::size_t kMarked = 700;
  static_assert(kMarked <= kRecycledItemBufferBytes);
  const std::size_t returned = kRecycledItemBuffers + 100;
  for (std::size_t i = 0; i < returned; ++i) {
    std::string text;
    text.reserve(kMarked);
    text.assign(R"({"TextDelta":{"id":"0","delta":"stale"}})");
    recycle_item_buffer(std::move(text));
  }
  std::size_t reused = 0;
  for (std::size_t i = 0; i < returned; ++i) {
    std::string text = take_item_buffer();
    ASSERT_TRUE(text.empty()) << text;
    if (text.capacity() >= kMarked) ++reused;
    text.assign("usable");
    EXPECT_EQ(text, "usable");
  }
  EXPECT_GT(reused, 0u) << "nothing handed back was reused";
  EXPECT_LE(reused, kRecycledItemBuffers) << "the pool grew past its bound";
}

// A buffer larger than kRecycledItemBufferBytes (one huge item) is freed, not kept: the pool must
// not pin a large allocation for every later item.
TEST(ItemBufferPool, LargeBuffersAreNotKept) {
  for (std::size_t capacity : {kRecycledItemBufferBytes + 1, std::size_t{64} * 1024}) {
    SCOPED_TRACE(capacity);
    std::string big;
    big.reserve(capacity);
    big.assign("x");
    recycle_item_buffer(std::move(big));
    std::vector<std::string> taken;
    for (std::size_t i = 0; i <= kRecycledItemBuffers; ++i) {
      taken.push_back(take_item_buffer());
      ASSERT_LE(taken.back().capacity(), kRecycledItemBufferBytes);
    }
  }
}

// Readers on several threads recycling while producers take (for ThreadSanitizer too): every
// buffer taken is empty and writable, none is handed out twice.
TEST(ItemBufferPool, ConcurrentTakeAndRecycle) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> dirty{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &dirty] {
      const std::string mine = "thread " + std::to_string(t) + " item text";
      for (int i = 0; i < kRounds; ++i) {
        std::string text = take_item_buffer();
        if (!text.empty()) dirty.fetch_add(1);
        text.assign(mine);
        // A buffer shared with another thread would show that thread's text here.
        if (text != mine) dirty.fetch_add(1);
        recycle_item_buffer(std::move(text));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dirty.load(), 0);
}

}  // namespace
}  // namespace welko::engine
