#include "engine/router/moa_model.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <new>

#include "core/records/call_options.hpp"
#include "core/records/content_part.hpp"
#include "support/named_model.hpp"

namespace welko::engine {
namespace {

using testing::CallLog;
using testing::error_of;
using testing::NamedModel;
using testing::run_sync;
using testing::text_result;

struct Moa {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::vector<std::shared_ptr<NamedModel>> refs;
  std::shared_ptr<NamedModel> agg = std::make_shared<NamedModel>("agg", log);

  explicit Moa(int n) {
    for (int i = 0; i < n; ++i)
      refs.push_back(std::make_shared<NamedModel>("r" + std::to_string(i), log));
  }
  MoaModel model(MoaConfig c = {}) const {
    return MoaModel(ChildModels(refs.begin(), refs.end()), agg, std::move(c));
  }
  // The aggregation message the aggregator received (the last prompt message's text).
  std::string aggregation_text() const {
    const auto& m = agg->seen.at(0).prompt.back();
    return std::get<core::ContentPart::Text>(m.content.at(0).value).text;
  }
};

core::CallOptions user_prompt(std::string text) {
  core::CallOptions o;
  core::LanguageModelPromptMessage m;
  m.content.push_back(core::ContentPart::Text{std::move(text), std::nullopt});
  o.prompt.push_back(std::move(m));
  return o;
}

std::vector<std::string> warning_texts(const std::vector<core::Warning>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) {
    if (auto* o = std::get_if<core::Warning::Other>(&w.value)) out.push_back(o->message);
  }
  return out;
}

TEST(MoaConfig, ReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
    MoaFailMode mode;
    bool strip;
  };
  static const Case kCases[] = {
      {"{}", nullptr, MoaFailMode::BestEffort, true},
      {R"({"fail_mode":"fail_fast","strip_reference_tools":false})", nullptr, MoaFailMode::FailFast,
       false},
      {R"({"fail_mode":{"fail_fast":null}})", nullptr, MoaFailMode::FailFast, true},
      {R"(["p","m",null])", nullptr, MoaFailMode::BestEffort, true},
      {R"({"fail_mode":"Fail_Fast"})",
       "unknown variant `Fail_Fast`, expected `best_effort` or `fail_fast` at line 1 column 24",
       MoaFailMode::BestEffort, true},
      {R"({"strip_reference_tools":null})",
       "invalid type: null, expected a boolean at line 1 column 29", MoaFailMode::BestEffort, true},
      {R"({"model_id":"a","model_id":"b"})", "duplicate field `model_id` at line 1 column 26",
       MoaFailMode::BestEffort, true},
      {"7", "invalid type: integer `7`, expected struct MoaConfig at line 1 column 1",
       MoaFailMode::BestEffort, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = read_moa_config(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->fail_mode, c.mode);
    EXPECT_EQ(r->strip_reference_tools, c.strip);
  }
  auto d = moa_config_default();
  EXPECT_EQ(d.provider_name, "moa");
  EXPECT_EQ(d.model_id, "moa");
  EXPECT_FALSE(d.aggregator_instructions);
}

TEST(MoaModel, AggregationMessageUsageAndWarnings) {
  Moa t(3);
  t.refs[0]->generate_answer = text_result("alpha", 10, 1, "model-a");
  t.refs[1]->generate_answer = core::CoreError::timeout("slow");
  auto second = text_result("be", 20, 2);
  second.content.push_back(core::LanguageModelContent::Reasoning{"hidden", std::nullopt});
  second.content.push_back(core::LanguageModelContent::Text{"ta", std::nullopt});
  t.refs[2]->generate_answer = second;
  auto agg = text_result("final", 5, 3);
  agg.warnings.push_back(core::Warning::Other{"agg own"});
  agg.usage.raw = boost::json::value(1);
  t.agg->generate_answer = agg;
  auto r = run_sync(t.model().do_generate(user_prompt("question")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t.aggregation_text(),
            std::string(kMoaDefaultInstructions) +
                "\n\n# Reference model responses\n\n## model-a\nalpha\n\n## ref-2\nbeta\n");
  ASSERT_EQ(t.agg->seen[0].prompt.size(), 2u);
  EXPECT_EQ(t.agg->seen[0].prompt[1].role, core::Role::User);
  EXPECT_EQ(r->usage.input_tokens.total, 35u);
  EXPECT_EQ(r->usage.output_tokens.total, 6u);
  EXPECT_FALSE(r->usage.raw);
  EXPECT_EQ(
      warning_texts(r->warnings),
      (std::vector<std::string>{"agg own", "moa reference 1 failed: request timed out: slow"}));
}

TEST(MoaModel, InstructionsToolsAndNoReferences) {
  {
    Moa t(1);
    core::CallOptions o = user_prompt("q");
    o.tools = std::vector<core::Tool>{};
    o.tool_choice = core::ToolChoice::tool("f");
    MoaConfig c;
    c.aggregator_instructions = "";
    ASSERT_TRUE(run_sync(t.model(c).do_generate(o)).ok());
    EXPECT_EQ(t.aggregation_text(), "\n\n# Reference model responses\n\n## ref-0\nr0\n");
    EXPECT_FALSE(t.refs[0]->seen[0].tools);
    EXPECT_EQ(t.refs[0]->seen[0].tool_choice, core::ToolChoice{});
    EXPECT_TRUE(t.agg->seen[0].tools);
    EXPECT_EQ(t.agg->seen[0].tool_choice, core::ToolChoice::tool("f"));

    c.strip_reference_tools = false;
    Moa u(1);
    ASSERT_TRUE(run_sync(u.model(c).do_generate(o)).ok());
    EXPECT_TRUE(u.refs[0]->seen[0].tools);
    EXPECT_EQ(u.refs[0]->seen[0].tool_choice, core::ToolChoice::tool("f"));
  }
  {
    Moa t(0);
    t.agg->generate_answer = text_result("alone", 4, 2);
    auto r = run_sync(t.model().do_generate(user_prompt("q")));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(t.agg->seen[0].prompt.size(), 1u);  // the caller's prompt unchanged
    EXPECT_EQ(r->usage.input_tokens.total, 4u);
    EXPECT_EQ(t.model().provider_id(), "moa");
    EXPECT_EQ(t.model().provider_record().api_key_source, "unknown");
  }
}

TEST(MoaModel, FailModes) {
  {  // fail fast: the first failing in list order, not in time; every reference still ran
    Moa t(3);
    t.refs[1]->generate_answer = core::CoreError::other("second");
    t.refs[1]->delay = std::chrono::milliseconds(30);
    t.refs[2]->generate_answer = core::CoreError::other("third");
    MoaConfig c;
    c.fail_mode = MoaFailMode::FailFast;
    auto r = run_sync(t.model(c).do_generate(user_prompt("q")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "second");
    EXPECT_EQ(t.log->calls, (std::vector<std::string>{"r0", "r2", "r1"}));  // concurrent
    EXPECT_TRUE(t.agg->seen.empty());
  }
  {  // best effort, all failed
    Moa t(2);
    for (auto& m : t.refs) m->generate_answer = core::CoreError::aborted();
    auto r = run_sync(t.model().do_generate(user_prompt("q")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), core::CoreError::other("moa: all reference models failed"));
    EXPECT_TRUE(t.agg->seen.empty());
  }
  {  // the aggregator's error is the call's
    Moa t(1);
    t.agg->generate_answer = core::CoreError::tool("agg");
    EXPECT_EQ(run_sync(t.model().do_generate(user_prompt("q"))).error(),
              core::CoreError::tool("agg"));
  }
}

// A reference whose call throws std::bad_alloc, as a call does when memory runs out outside the
// error paths of its own request.
class OutOfMemoryModel final : public core::LanguageModel {
 public:
  std::string_view provider_id() const override { return "test.oom"; }
  std::string_view model_id() const override { return "oom"; }
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions&) const override {
    co_await boost::asio::this_coro::executor;
    throw std::bad_alloc();
  }
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions&) const override {
    co_await boost::asio::this_coro::executor;
    throw std::bad_alloc();
  }
  core::ProviderRecord provider_record() const override { return {}; }
};

// The out-of-memory error of the transport: what a reference's request that ran out returns.
core::CoreError transport_out_of_memory() {
  core::ApiCallInfo info;
  info.message = "out of memory: the response could not be received";
  return core::CoreError::api_call(std::move(info));
}

bool says_out_of_memory(const core::CoreError& e) {
  return e.kind() == core::ErrorKind::ApiCall && !e.api()->is_retryable &&
         e.message().starts_with("out of memory");
}

// Memory that ran out for a reference reaches the caller as the out-of-memory error, never as
// "did not finish" nor as "all reference models failed", which hide the cause.
TEST(MoaModel, AReferenceThatRanOutOfMemory) {
  MoaConfig fail_fast;
  fail_fast.fail_mode = MoaFailMode::FailFast;
  {  // fail fast: the reference's bad_alloc is the call's out-of-memory error
    Moa t(1);
    ChildModels refs{std::make_shared<OutOfMemoryModel>(), t.refs[0]};
    auto r = run_sync(MoaModel(refs, t.agg, fail_fast).do_generate(user_prompt("q")));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(says_out_of_memory(r.error())) << core::fmt_core_error(r.error());
    EXPECT_TRUE(t.agg->seen.empty());
  }
  {  // best effort, all failed, memory among the causes: the call says memory ran out
    Moa t(2);
    t.refs[0]->generate_answer = core::CoreError::other("first");
    t.refs[1]->generate_answer = transport_out_of_memory();
    ChildModels refs{t.refs[0], std::make_shared<OutOfMemoryModel>(), t.refs[1]};
    auto r = run_sync(MoaModel(refs, t.agg, {}).do_generate(user_prompt("q")));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(says_out_of_memory(r.error())) << core::fmt_core_error(r.error());
  }
  {  // best effort, another answered: the aggregator runs, the failure is a warning
    Moa t(1);
    ChildModels refs{std::make_shared<OutOfMemoryModel>(), t.refs[0]};
    auto r = run_sync(MoaModel(refs, t.agg, {}).do_generate(user_prompt("q")));
    ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
    ASSERT_EQ(warning_texts(r->warnings).size(), 1u);
    EXPECT_TRUE(
        warning_texts(r->warnings)[0].starts_with("moa reference 0 failed: API call "
                                                  "error: out of memory"))
        << warning_texts(r->warnings)[0];
  }
}

TEST(MoaModel, StreamedForm) {
  Moa t(2);
  t.refs[0]->generate_answer = core::CoreError::other("down");
  t.refs[1]->generate_answer = text_result("b", 10, 1);
  core::Usage u;
  u.input_tokens.total = 3;
  t.agg->stream_items =
      testing::items(core::StreamPart::StreamStart{{core::Warning::Other{"agg start"}}},
                     core::StreamPart::TextDelta{"0", "hi", {}},
                     core::StreamPart::Finish{core::FinishReason{}, u, {}},
                     core::CoreError::other("late"), core::StreamPart::TextDelta{"0", "never", {}});
  t.agg->stream_headers = core::HeaderMap{{"x", "y"}};
  auto r = run_sync(t.model().do_stream(user_prompt("q")));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->response_headers.empty());
  EXPECT_FALSE(r->request_body);
  std::vector<std::string> names;
  std::vector<core::Result<core::StreamPart>> got;
  run_sync([&]() -> boost::asio::awaitable<core::Unit> {
    while (auto item = co_await r->stream->next()) got.push_back(std::move(*item));
    co_return core::Unit{};
  }());
  ASSERT_EQ(got.size(), 4u);
  auto& start = std::get<core::StreamPart::StreamStart>(got[0]->value);
  EXPECT_EQ(warning_texts(start.warnings),
            std::vector<std::string>{"moa reference 0 failed: down"});
  EXPECT_TRUE(std::holds_alternative<core::StreamPart::TextDelta>(got[1]->value));
  EXPECT_EQ(std::get<core::StreamPart::Finish>(got[2]->value).usage.input_tokens.total, 13u);
  EXPECT_FALSE(got[3].ok());
  // The references ran as whole results.
  EXPECT_EQ(t.refs[1]->seen.size(), 1u);
}

// The references and the aggregator share the caller's one total time-out: the aggregator gets
// what the references left, is not started once it is spent, and the call then fails as a single
// model does at its time-out.
TEST(MoaModel, TotalTimeoutSpansReferencesAndAggregator) {
  struct Case {
    const char* name;
    bool stream;
    int ref_delay_ms;
    bool ref_honours;  // false: a reference that answers late, past the time-out
    MoaFailMode mode;
    const char* error;  // nullptr: the aggregator's answer
    bool aggregator_started;
  };
  using M = MoaFailMode;
  static const Case kCases[] = {
      // References take 300 of 600 ms; the aggregator (1 s) is cut at the deadline.
      {"aggregator runs out the rest", false, 300, true, M::BestEffort, "total timeout after 600ms",
       true},
      {"stream: aggregator opens within the rest", true, 300, true, M::BestEffort,
       "total timeout after 600ms", true},
      // Every reference ran out the time-out: the call timed out (not "all failed").
      {"references time out, best effort", false, 5000, true, M::BestEffort,
       "total timeout after 600ms", false},
      {"references time out, fail fast", false, 5000, true, M::FailFast,
       "total timeout after 600ms", false},
      // A reference that answers after the deadline: the aggregator is not started.
      {"late answer", false, 700, false, M::BestEffort, "total timeout after 600ms", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Moa t(2);
    for (auto& m : t.refs) {
      m->delay = std::chrono::milliseconds(c.ref_delay_ms);
      m->honours_total_ms = c.ref_honours;
    }
    t.agg->delay = std::chrono::milliseconds(1000);
    t.agg->honours_total_ms = true;
    MoaConfig config;
    config.fail_mode = c.mode;
    auto options = user_prompt("q");
    options.timeout = core::TimeoutConfiguration{600, std::nullopt, std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    auto model = t.model(config);
    core::CoreError e = c.stream ? error_of(run_sync(model.do_stream(options)))
                                 : error_of(run_sync(model.do_generate(options)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(e.kind(), core::ErrorKind::Timeout);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_LT(took, std::chrono::milliseconds(1000));  // generous: not references + 600 ms
    EXPECT_EQ(t.refs[0]->seen.at(0).timeout->total_ms, 600u);
    ASSERT_EQ(t.agg->seen.size(), c.aggregator_started ? 1u : 0u);
    if (c.aggregator_started) {
      const auto given = t.agg->seen[0].timeout->total_ms.value();
      EXPECT_LE(given, 300u);
      EXPECT_GE(given, 1u);
    }
  }
}

TEST(MoaModel, ZeroTotalTimeoutStartsNothing) {
  Moa t(1);
  auto options = user_prompt("q");
  options.timeout = core::TimeoutConfiguration{0, std::nullopt, std::nullopt};
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    auto model = t.model();
    core::CoreError e = stream ? error_of(run_sync(model.do_stream(options)))
                               : error_of(run_sync(model.do_generate(options)));
    EXPECT_EQ(e.kind(), core::ErrorKind::Timeout);
    EXPECT_EQ(e.message(), "total timeout");
  }
  EXPECT_TRUE(t.refs[0]->seen.empty());
  EXPECT_TRUE(t.agg->seen.empty());
}

}  // namespace
}  // namespace welko::engine
