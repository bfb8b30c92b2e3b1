// Composite and traced model benchmarks: request fingerprinting throughput, the canonical body
// text, what a router or a traced model adds to a call over an in-memory child, and the wall time
// of a mixture-of-agents call whose three references each take 200 ms (concurrent: ~200 ms).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <random>
#include <string>

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "engine/router/moa_model.hpp"
#include "engine/router/router_model.hpp"
#include "engine/trace/fingerprint.hpp"
#include "engine/trace/traced_model.hpp"

namespace {

using namespace welko;

// Answers at once (or after `delay`) with a fixed result.
class MemoryModel final : public core::LanguageModel {
 public:
  explicit MemoryModel(std::optional<core::JsonValue> body = std::nullopt,
                       std::chrono::milliseconds delay = {},
                       std::vector<core::JsonValue> bodies = {})
      : delay_(delay), bodies_(std::move(bodies)) {
    result_.content.push_back(core::LanguageModelContent::Text{"answer", std::nullopt});
    result_.usage.input_tokens.total = 300;
    result_.usage.input_tokens.cache_read = 128;
    result_.response.id = "resp";
    result_.request_body = std::move(body);
  }
  std::string_view provider_id() const override { return "openai"; }
  std::string_view model_id() const override { return "memory"; }
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions&) const override {
    if (delay_.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay_);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (bodies_.empty()) co_return result_;
    core::DoGenerateResult r = result_;
    r.request_body = bodies_[next_++ % bodies_.size()];
    co_return r;
  }
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions&) const override {
    co_return core::CoreError::unsupported_functionality("stream");
  }
  core::ProviderRecord provider_record() const override {
    core::ProviderRecord record;
    record.provider = "openai";
    record.model_id = "memory";
    return record;
  }

 private:
  core::DoGenerateResult result_;
  std::chrono::milliseconds delay_;
  std::vector<core::JsonValue> bodies_;  // when given, one after another, round robin
  mutable std::size_t next_ = 0;
};

// Runs every iteration's call inside one coroutine, so the harness costs the same for each model.
void run_calls(benchmark::State& state, const core::LanguageModel& model) {
  boost::asio::io_context ctx(1);
  core::CallOptions options;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto r = co_await model.do_generate(options);
          benchmark::DoNotOptimize(r);
        }
      },
      boost::asio::detached);
  ctx.run();
}

core::JsonValue chat_body(std::size_t text_bytes) {
  std::string text(text_bytes, 'x');
  return boost::json::parse(R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")" +
                            text + R"("}],"stream":false})");
}

void BM_FingerprintBlocks(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  std::mt19937_64 rng(7);
  for (auto& c : bytes) c = static_cast<char>(rng());
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::fingerprint_blocks({4096, 42}, bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FingerprintBlocks)->Arg(64 << 10)->Arg(1 << 20);

void BM_CanonicalBodyText(benchmark::State& state) {
  const auto body = chat_body(static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    auto text = engine::canonical_body_text(body);
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_CanonicalBodyText)->Arg(64 << 10);

// The child alone: the baseline of the wrapped calls below (with a body, the copy of its result
// includes the body's JSON).
void BM_ChildDirect(benchmark::State& state) {
  std::optional<core::JsonValue> body;
  if (state.range(0) > 0) body = chat_body(static_cast<std::size_t>(state.range(0)));
  MemoryModel child(body);
  run_calls(state, child);
}
BENCHMARK(BM_ChildDirect)->Arg(0)->Arg(1024);

void BM_RouterOverChild(benchmark::State& state) {
  auto child = std::make_shared<MemoryModel>();
  auto router = engine::router_model_from_config({child, child}, {});
  run_calls(state, *router);
}
BENCHMARK(BM_RouterOverChild);

// Traced over a child reporting no request body, then one of about 1 KiB, the same every call (so
// each call after the first finds its prefix in the store).
void BM_TracedOverChild(benchmark::State& state) {
  std::optional<core::JsonValue> body;
  if (state.range(0) > 0) body = chat_body(static_cast<std::size_t>(state.range(0)));
  auto child = std::make_shared<MemoryModel>(body);
  engine::TracedModel traced(child, engine::trace_store_default());
  if (state.range(1) != 0) traced.with_rules_auditor(false);
  run_calls(state, traced);
}
BENCHMARK(BM_TracedOverChild)->Args({0, 0})->Args({1024, 0})->Args({1024, 1});

// Bodies of about 1 KiB that differ from their first bytes (4096 of them, round robin): the cost of
// fingerprinting and storing without a long run of identical earlier requests to compare against.
void BM_TracedOverChildDistinctBodies(benchmark::State& state) {
  std::vector<core::JsonValue> bodies;
  for (int i = 0; i < 4096; ++i) {
    auto b = chat_body(1024);
    b.as_object()["model"] = "m" + std::to_string(i);
    bodies.push_back(std::move(b));
  }
  auto child =
      std::make_shared<MemoryModel>(std::nullopt, std::chrono::milliseconds{}, std::move(bodies));
  engine::TracedModel traced(child, engine::trace_store_default());
  traced.with_rules_auditor(false);
  run_calls(state, traced);
}
BENCHMARK(BM_TracedOverChildDistinctBodies);

void BM_MoaThreeSlowReferences(benchmark::State& state) {
  using namespace std::chrono_literals;
  engine::ChildModels refs;
  for (int i = 0; i < 3; ++i) refs.push_back(std::make_shared<MemoryModel>(std::nullopt, 200ms));
  engine::MoaModel moa(refs, std::make_shared<MemoryModel>(), {});
  run_calls(state, moa);
}
BENCHMARK(BM_MoaThreeSlowReferences)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
