/*
 * Checks what core_stream_text records and logs around a streamed call. A ScriptedModel supplies
 * the parts, and a ScopedRecording captures the recorder's operations. The run helper opens the
 * stream, reads some or all items, then lets the stream go out of scope, so each case shows how
 * the tap settles the call's outcome on end, on drop and on error. Further tests cover a failed
 * open, a call with no recorder, and the absence of the "generate_end" log line for streamed
 * calls.
 */
#include "engine/generation/text_streaming.hpp"

#include <gtest/gtest.h>

#include "core/log/logging.hpp"
#include "core/records/stream_part.hpp"
#include "engine/generation/text_generation.hpp"
#include "support/scoped_recording.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using core::StreamPart;
using testing::items;
using testing::ScriptedModel;

// Uses the Length reason, so a recorded success reads "finish_call success length".
StreamPart finish() {
  core::Usage u;
  u.output_tokens.total = 2;
  return StreamPart::Finish{{core::UnifiedFinishReason::Length, std::nullopt}, u, std::nullopt};
}
// A text delta with part id "0" and no provider metadata.
StreamPart delta(std::string t) { return StreamPart::TextDelta{"0", std::move(t), std::nullopt}; }

// Opens the stream, reads `read` items (all when negative) and drops it; returns the variant
// names read ("!" for an error item) and the recorder's operations after the open.
struct StreamRun {
  std::vector<std::string> seen;
  std::vector<std::string> ops;
};
// With `read` at 2, the loop stops after two items while parts remain, so the stream is dropped
// early and the tap records "cancelled".
StreamRun run(ScriptedModel& model, int read = -1) {
  testing::ScopedRecording rec;
  StreamRun out;
  auto r = testing::run_sync([&]() -> boost::asio::awaitable<bool> {
    auto opened = co_await core_stream_text(model, std::string("p"), {});
    // A failed open returns at once and reads nothing, so `seen` stays empty.
    if (!opened.ok()) co_return false;
    for (int i = 0; read < 0 || i < read; ++i) {
      auto item = co_await opened->stream->next();
      if (!item) break;
      // An error item records "!", and reading continues until next() yields nothing.
      out.seen.push_back(item->ok() ? std::string(item->value().variant_name()) : "!");
    }
    co_return true;
  }());
  (void)r;
  auto ops = rec.recorder->ops();
  // Assumes at least three operations were recorded.
  out.ops.assign(ops.begin() + 3,
                 ops.end());  // past begin_call, set_provider_record, close_transport
  return out;
}

// Each case fixes the items read and the operations that follow the open; there is exactly one
// finish_call in every expected list.
TEST(TextStreaming, TapRecordsTheOutcomeOnce) {
  struct Case {
    const char* name;
    std::vector<testing::Item> parts;
    int read;
    std::vector<std::string> seen;
    std::vector<std::string> ops;
  };
  const std::vector<std::string> success{"finish_call success length", "close_transport"};
  const Case cases[] = {
      {"finish then end", items(delta("a"), finish()), -1, {"TextDelta", "Finish"}, success},
      {"no finish",
       items(delta("a")),
       -1,
       {"TextDelta"},
       {"finish_call incomplete", "close_transport"}},
      {"dropped after two parts",
       items(delta("a"), delta("b"), finish()),
       2,
       {"TextDelta", "TextDelta"},
       {"finish_call cancelled", "close_transport"}},
      {"error part then finish: finish passes unrecorded",
       items(StreamPart::Error{core::CoreError::other("bad")}, finish()),
       -1,
       {"Error", "Finish"},
       {"finish_call error bad", "close_transport"}},
      {"error item",
       items(delta("a"), core::CoreError::timeout("slow")),
       -1,
       {"TextDelta", "!"},
       {"finish_call error request timed out: slow", "close_transport"}},
      {"two finishes", items(finish(), finish()), -1, {"Finish", "Finish"}, success},
  };
  // Each case gets a fresh model, so no probe state or seen requests carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model;
    model.stream_items = c.parts;
    const StreamRun r = run(model, c.read);
    EXPECT_EQ(r.seen, c.seen);
    EXPECT_EQ(r.ops, c.ops);
    // The part stream is released in every case, whether it was read to the end or cut short.
    EXPECT_TRUE(model.probe->dropped);
  }
}

// When the open fails, no stream exists for a tap, so the outcome is recorded at once:
// close_transport, then finish_call with the error text.
TEST(TextStreaming, OpenFailureIsRecordedWithoutATap) {
  ScriptedModel model;
  core::ApiCallInfo info;
  info.status_code = 401;
  info.message = "bad key";
  model.stream_error = core::CoreError::api_call(info);
  testing::ScopedRecording rec;
  auto r = testing::run_sync(core_stream_text(model, std::string("p"), {}));
  ASSERT_FALSE(r.ok());
  // The error comes back unchanged from the model's scripted stream_error.
  EXPECT_EQ(r.error(), *model.stream_error);
  EXPECT_EQ(rec.recorder->ops(),
            (std::vector<std::string>{"begin_call test.scripted scripted-1 tagged",
                                      "set_provider_record test.scripted", "close_transport",
                                      "finish_call error API call error: HTTP 401: bad key"}));
}

// No ScopedRecording is live here, so the request the model receives carries no recording.
TEST(TextStreaming, WithoutRecorderNothingIsRecorded) {
  ScriptedModel model;
  model.stream_items = items(delta("a"), finish());
  auto seen = testing::run_sync([&]() -> boost::asio::awaitable<int> {
    auto opened = co_await core_stream_text(model, std::string("p"), {});
    int n = 0;
    while (co_await opened->stream->next()) ++n;
    co_return n;
  }());
  EXPECT_EQ(seen, 2);
  // seen[0] is the first request the model received.
  EXPECT_FALSE(model.seen[0].recording.has_value());
}

// A streamed call logs only its span: no "generate_end", whether it opens, ends or fails.
TEST(TextStreaming, NeverLogsGenerateEnd) {
  // Trace level on the generate target, so every event that target emits is captured.
  core::ScopedLogCapture capture("welko_core::generate=trace");
  ScriptedModel ok;
  ok.stream_items = items(delta("a"), finish());
  ScriptedModel failing;
  failing.stream_error = core::CoreError::other("down");
  // One model opens and streams to the end; the other fails on open.
  for (ScriptedModel* model : {&ok, &failing}) {
    testing::run_sync([&]() -> boost::asio::awaitable<bool> {
      auto opened = co_await core_stream_text(*model, std::string("p"), {});
      if (opened.ok()) {
        while (co_await opened->stream->next()) {
        }
      }
      co_return true;
    }());
  }
  EXPECT_EQ(capture.count("generate_end"), 0u);

  // The same capture does see "generate_end" from a call that logs it, so the zero above is not
  // a capture that hears nothing.
  ScriptedModel generating;
  // A control case: core_generate_text on a Stop answer logs "generate_end" once.
  core::DoGenerateResult answer;
  answer.finish_reason = {core::UnifiedFinishReason::Stop, std::nullopt};
  generating.generate_answer = std::move(answer);
  ASSERT_TRUE(testing::run_sync(core_generate_text(generating, std::string("p"), {})).ok());
  EXPECT_EQ(capture.count("generate_end"), 1u);
}

}  // namespace
}  // namespace welko::engine
