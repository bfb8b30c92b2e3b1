#include "engine/stream_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/records/stream_part.hpp"
#include "core/runtime.hpp"
#include "fake_recorder.hpp"
#include "scripted_model.hpp"

namespace welko::engine {
namespace {

using core::StreamPart;
using testing::items;

StreamPart delta(std::string t) { return StreamPart::TextDelta{"0", std::move(t), std::nullopt}; }

// What a reader on a foreign thread (the Python iterator) sees: texts, "!<error text>", then end.
std::vector<std::string> drain(ChannelReceiver<StreamItem>& rx) {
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

}  // namespace
}  // namespace welko::engine
