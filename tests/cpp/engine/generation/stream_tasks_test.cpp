#include "engine/generation/stream_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/out_of_memory.hpp"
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

StreamPart text_start() { return StreamPart::TextStart{"0", std::nullopt}; }
StreamPart tool_start() { return StreamPart::ToolInputStart{"call-1", "weather", {}, {}, {}, {}}; }
StreamPart stop() {
  return StreamPart::Finish{{core::UnifiedFinishReason::Stop, std::nullopt}, {}, std::nullopt};
}
const std::string kErrorFinish = core::serialize_stream_part(
    StreamPart::Finish{{core::UnifiedFinishReason::Error, std::nullopt}, {}, std::nullopt});
const std::string kOutOfMemory =
    "!API call error: out of memory: the response could not be received";

// After a part, nothing is raised: an error of the part stream is an Error part, then the ends of
// the blocks the parts left open (in the order they started), then Finish "error".
TEST(StreamTasks, ErrorMidStreamIsAnErrorPartTheOpenBlocksEndsAndFinish) {
  auto model = model_with(items(text_start(), delta("a"), tool_start(),
                                core::CoreError::timeout("gap"), delta("never")));
  auto [tx, rx] = make_stream_channel();
  boost::asio::co_spawn(core::runtime_executor(),
                        stream_parts_task(model, std::string("p"), {}, std::move(tx)),
                        boost::asio::detached);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{
                           R"({"TextStart":{"id":"0"}})",
                           R"({"TextDelta":{"id":"0","delta":"a"}})",
                           R"({"ToolInputStart":{"id":"call-1","tool_name":"weather"}})",
                           R"({"Error":{"error":{"Timeout":"gap"}}})",
                           R"({"TextEnd":{"id":"0"}})",
                           R"({"ToolInputEnd":{"id":"call-1"}})",
                           kErrorFinish,
                       }));
  EXPECT_FALSE(rx.receive_blocking().has_value());  // and the end repeats
}

// A part stream (or a do_stream) that throws std::bad_alloc where `throw_at` says: at do_stream
// (-1), or instead of item `throw_at`; or whose item `hang_at` waits for good instead.
class ThrowingModel final : public core::LanguageModel {
 public:
  std::vector<testing::Item> parts;
  int throw_at = -2;
  int hang_at = -2;
  std::string_view provider_id() const override { return "test.throwing"; }
  std::string_view model_id() const override { return "throwing-1"; }
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions&) const override {
    co_return core::CoreError::other("unused");
  }
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions&) const override {
    if (throw_at == -1) throw std::bad_alloc();
    core::DoStreamResult r;
    r.stream = std::make_unique<Stream>(parts, throw_at, hang_at);
    co_return r;
  }
  core::ProviderRecord provider_record() const override {
    core::ProviderRecord r;
    r.provider = "test.throwing";
    r.model_id = "throwing-1";
    r.api_key_source = "unknown";
    return r;
  }

 private:
  class Stream final : public core::StreamPartStream {
   public:
    Stream(std::vector<testing::Item> parts, int throw_at, int hang_at)
        : parts_(std::move(parts)), throw_at_(throw_at), hang_at_(hang_at) {}
    boost::asio::awaitable<std::optional<testing::Item>> next() override {
      if (static_cast<int>(pos_) == throw_at_) throw std::bad_alloc();
      if (static_cast<int>(pos_) == hang_at_) {
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                          std::chrono::hours(1));
        co_await forever.async_wait(boost::asio::use_awaitable);
      }
      if (pos_ >= parts_.size()) co_return std::nullopt;
      co_return std::move(parts_[pos_++]);
    }

   private:
    std::vector<testing::Item> parts_;
    std::size_t pos_ = 0;
    int throw_at_;
    int hang_at_;
  };
};

// Memory that runs out in a task: before anything was sent it is the one error item, the
// request's until the stream is open; after, the stream ends in its own form; after the Finish
// part nothing is missing, and the stream simply ends.
TEST(StreamTasks, OutOfMemoryIsRaisedBeforeTheFirstPartAndAnErrorPartAfter) {
  const std::vector<StreamPart> parts = {text_start(), delta("a"),
                                         StreamPart::TextEnd{"0", std::nullopt}, stop()};
  std::vector<std::string> texts;
  for (const StreamPart& p : parts) texts.push_back(core::serialize_stream_part(p));
  const std::string error_part =
      core::serialize_stream_part(StreamPart::Error{core::out_of_memory_error()});
  struct Case {
    const char* name;
    int throw_at;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"at do_stream", -1, {"!API call error: out of memory: the request could not be prepared"}},
      {"at the first part", 0, {kOutOfMemory}},
      {"after a part", 2, {texts[0], texts[1], error_part, texts[2], kErrorFinish}},
      {"after the finish", 4, texts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ThrowingModel>();
    for (const StreamPart& p : parts) model->parts.emplace_back(p);
    model->throw_at = c.throw_at;
    auto [tx, rx] = make_stream_channel();
    boost::asio::co_spawn(core::runtime_executor(),
                          stream_parts_task(model, std::string("p"), {}, std::move(tx)),
                          boost::asio::detached);
    EXPECT_EQ(drain(rx), c.want);
  }
}

// A model's own Error part and what follows it pass unchanged, blocks left open included (the
// form of a service whose failure leaves them open). Memory that runs out after that Error part
// ends the blocks still open and the stream, with no second Error part.
TEST(StreamTasks, AModelsOwnFailureEndingPassesUnchanged) {
  const StreamPart service_error = StreamPart::Error{core::CoreError::invalid_response_data("cut")};
  const StreamPart failed = StreamPart::Finish{
      core::FinishReason{core::UnifiedFinishReason::Error, std::nullopt}, {}, std::nullopt};
  const std::vector<StreamPart> parts = {text_start(), delta("a"), service_error, failed};
  std::vector<std::string> texts;
  for (const StreamPart& p : parts) texts.push_back(core::serialize_stream_part(p));
  struct Case {
    const char* name;
    int throw_at;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"as the model ends it", -2, texts},
      {"memory out after its Error part",
       3,
       {texts[0], texts[1], texts[2], R"({"TextEnd":{"id":"0"}})", kErrorFinish}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ThrowingModel>();
    for (const StreamPart& p : parts) model->parts.emplace_back(p);
    model->throw_at = c.throw_at;
    auto [tx, rx] = make_stream_channel();
    boost::asio::co_spawn(core::runtime_executor(),
                          stream_parts_task(model, std::string("p"), {}, std::move(tx)),
                          boost::asio::detached);
    EXPECT_EQ(drain(rx), c.want);
  }
}

// The OpenAI form ends a failed chunk stream as its own error items end it: an "[error] ..."
// chunk and the final chunk, under the stream's id.
TEST(StreamTasks, OutOfMemoryAfterAChunkEndsTheChunkStream) {
  auto model = std::make_shared<ThrowingModel>();
  model->parts = items(delta("a"), delta("b"));
  model->throw_at = 1;
  auto [tx, rx] = make_stream_channel();
  boost::asio::co_spawn(
      core::runtime_executor(),
      stream_openai_chunks_task(model, std::string("p"), {}, std::move(tx), true, true),
      boost::asio::detached);
  const auto out = drain(rx);
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out);  // role, "a", error, final
  EXPECT_NE(
      out[2].find(
          R"("content":"[error] API call error: out of memory: the response could not be received")"),
      std::string::npos)
      << out[2];
  EXPECT_NE(out[3].find(R"("finish_reason":"stop")"), std::string::npos) << out[3];
  const std::string id = out[0].substr(0, out[0].find(",\"object\""));
  for (const auto& chunk : out) EXPECT_EQ(chunk.rfind(id, 0), 0u) << chunk;
}

// A task whose frame is destroyed before its end (a completion dropped for lack of memory)
// leaves the out-of-memory error last, never a clean end after the parts it sent.
TEST(StreamTasks, ATaskDestroyedBeforeItsEndLeavesTheErrorLast) {
  auto model = std::make_shared<ThrowingModel>();
  model->parts = items(delta("a"), delta("b"));
  model->hang_at = 1;
  auto [tx, rx] = make_stream_channel();
  {
    boost::asio::io_context ctx(1);
    boost::asio::co_spawn(ctx, stream_parts_task(model, std::string("p"), {}, std::move(tx)),
                          boost::asio::detached);
    ctx.run_for(std::chrono::milliseconds(50));  // "a" is sent; the next read waits for good
  }  // the context goes, and the waiting task's frames with it
  EXPECT_EQ(drain(rx),
            (std::vector<std::string>{R"({"TextDelta":{"id":"0","delta":"a"}})", kOutOfMemory}));
}

// The record of open blocks, kept from part texts: it reads every kind of block part as the
// serializer writes it (an id with quotes, backslashes, control and non-ASCII characters too),
// ends what is open in the order it started with the texts the serializer would write, and leaves
// everything else alone.
TEST(OpenBlocks, EndsWhatTheTextsLeftOpenAsTheSerializerWould) {
  const std::string odd = "a\"b\\c\n\u00e9";
  auto text = [](StreamPart p) { return core::serialize_stream_part(p); };
  OpenBlocks open;
  const std::vector<std::string> texts = {
      text(StreamPart::ReasoningStart{"r1", std::nullopt}),
      text(StreamPart::TextStart{odd, std::nullopt}),
      text(StreamPart::ToolInputStart{"call-1", "weather", {}, {}, {}, {}}),
      text(StreamPart::TextStart{"t2", std::nullopt}),
      text(StreamPart::ToolInputStart{"call-2", "time", {}, {}, {}, {}}),
      text(StreamPart::ReasoningDelta{"r1", "hm", std::nullopt}),
      text(StreamPart::TextDelta{odd, "x", std::nullopt}),
      text(StreamPart::ReasoningEnd{"r1", std::nullopt}),
      text(StreamPart::TextEnd{"t2", std::nullopt}),
      text(StreamPart::ToolInputEnd{"call-2", std::nullopt}),
      text(StreamPart::TextEnd{"never-started", std::nullopt}),  // nothing to close
      text(StreamPart::ToolInputEnd{odd, std::nullopt}),         // not a tool block: stays open
      text(StreamPart::ReasoningStart{"r2", std::nullopt}),
      text(stop()),
  };
  for (const std::string& t : texts) open.note(t);
  std::vector<std::string> ends;
  open.append_ends(ends);
  EXPECT_EQ(ends, (std::vector<std::string>{
                      text(StreamPart::TextEnd{odd, std::nullopt}),
                      text(StreamPart::ToolInputEnd{"call-1", std::nullopt}),
                      text(StreamPart::ReasoningEnd{"r2", std::nullopt}),
                  }));
  // A change made ready but never applied (its part was not sent) leaves the record as it was.
  OpenBlocks::Change unsent = open.change_for(text(StreamPart::TextEnd{odd, std::nullopt}));
  (void)open.change_for(text(StreamPart::TextStart{"t3", std::nullopt}));
  std::vector<std::string> again;
  open.append_ends(again);
  EXPECT_EQ(again, ends);
  open.apply(std::move(unsent));
  again.clear();
  open.append_ends(again);
  EXPECT_EQ(again, std::vector<std::string>(ends.begin() + 1, ends.end()));
}

// The ending a reader makes itself when its task could not (append_failure_end): in the parts
// form with the ends of the blocks the reader saw open.
TEST(StreamTasks, TheReadersOwnEndingOfAFailureInEitherForm) {
  const core::CoreError oom = core::out_of_memory_error();
  std::vector<std::string> parts;
  append_failure_end(StreamForm::Parts, oom, "m", false, nullptr, parts);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], core::serialize_stream_part(StreamPart::Error{oom}));
  EXPECT_EQ(parts[1], kErrorFinish);
  OpenBlocks open;
  open.note(core::serialize_stream_part(text_start()));
  open.note(core::serialize_stream_part(tool_start()));
  parts.clear();
  append_failure_end(StreamForm::Parts, oom, "m", false, &open, parts);
  EXPECT_EQ(parts, (std::vector<std::string>{
                       core::serialize_stream_part(StreamPart::Error{oom}),
                       R"({"TextEnd":{"id":"0"}})",
                       R"({"ToolInputEnd":{"id":"call-1"}})",
                       kErrorFinish,
                   }));
  // After an Error part the reader handed out, no second one.
  parts.clear();
  append_failure_end(StreamForm::Parts, oom, "m", true, &open, parts);
  EXPECT_EQ(parts, (std::vector<std::string>{
                       R"({"TextEnd":{"id":"0"}})",
                       R"({"ToolInputEnd":{"id":"call-1"}})",
                       kErrorFinish,
                   }));
  std::vector<std::string> chunks;
  append_failure_end(StreamForm::OpenAiChunks, oom, "gpt-x", false, nullptr, chunks);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_NE(
      chunks[0].find(
          R"("model":"gpt-x","choices":[{"index":0,"delta":{"content":"[error] API call error: out of memory)"),
      std::string::npos)
      << chunks[0];
  EXPECT_NE(chunks[1].find(R"("delta":{},"finish_reason":"stop")"), std::string::npos) << chunks[1];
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
