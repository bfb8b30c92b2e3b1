#include "engine/trace/traced_model.hpp"

#include <gtest/gtest.h>

#include "core/records/call_options.hpp"
#include "engine/trace/fingerprint.hpp"
#include "support/json_text.hpp"
#include "support/named_model.hpp"

namespace welko::engine {
namespace {

using testing::NamedModel;
using testing::run_sync;
using testing::text_result;

struct Traced {
  std::shared_ptr<NamedModel> inner;
  std::shared_ptr<TraceStore> store = trace_store_default();
  std::shared_ptr<TracedModel> model;

  explicit Traced(std::string provider = "test.named", bool audited = false)
      : inner(std::make_shared<NamedModel>("inner-model", nullptr, std::move(provider))) {
    model = std::make_shared<TracedModel>(inner, store);
    if (audited) model->with_rules_auditor(false);
  }
  boost::json::value last() const {
    const std::string all = store->export_jsonl();
    const auto end = all.rfind('\n');
    const auto start = all.rfind('\n', end - 1);
    return test::json(all.substr(start == std::string::npos ? 0 : start + 1,
                                 end - (start == std::string::npos ? 0 : start + 1)));
  }
  // Reads the stream to its end (or `limit` items, then drops it).
  std::size_t consume(core::CallOptions o = {}, std::size_t limit = 1000) {
    auto r = run_sync(model->do_stream(o));
    EXPECT_TRUE(r.ok());
    std::size_t n = 0;
    run_sync([&]() -> boost::asio::awaitable<core::Unit> {
      while (n < limit) {
        auto item = co_await r->stream->next();
        if (!item) break;
        ++n;
      }
      co_return core::Unit{};
    }());
    return n;
  }
};

core::DoGenerateResult with_body(std::string body_text, std::uint32_t in, std::uint32_t read) {
  auto r = text_result("ok", in, 1);
  r.usage.input_tokens.cache_read = read;
  r.request_body = test::json(body_text);
  r.response.id = "resp-1";
  r.response_headers = core::HeaderMap{{"set-cookie", "secret"}, {"x-cache-status", "miss"}};
  return r;
}

TEST(TracedModel, WholeResultRecord) {
  Traced t;
  const std::string body =
      R"({"model":"m","nonce":"n1","messages":[{"content":")" + std::string(5000, 'x') + R"("}]})";
  t.inner->generate_answer = with_body(body, 40, 0);
  core::CallOptions o;
  o.session_id = "sess";
  auto r = run_sync(t.model->do_generate(o));
  ASSERT_TRUE(r.ok());
  // Passed through whole: the probe only borrows the body and the headers.
  EXPECT_EQ(r->response.id, "resp-1");
  ASSERT_TRUE(r->request_body);
  EXPECT_EQ(*r->request_body, test::json(body));
  ASSERT_TRUE(r->response_headers);
  EXPECT_EQ(r->response_headers->at("set-cookie"), "secret");
  EXPECT_EQ(t.store->record_count(), 1u);
  auto rec = t.last();
  EXPECT_EQ(rec.at("provider"), "test.named");
  EXPECT_EQ(rec.at("model"), "inner-model");
  EXPECT_EQ(rec.at("request_id"), "resp-1");
  EXPECT_EQ(rec.at("session_id"), "sess");
  EXPECT_TRUE(rec.at("ttft_ms").is_null());
  EXPECT_FALSE(rec.as_object().contains("verdict"));
  EXPECT_FALSE(rec.as_object().contains("lcp_token_upper"));
  EXPECT_EQ(rec.at("usage").at("input_total"), 40);
  EXPECT_EQ(rec.at("response_cache_headers").at("set-cookie"), "[REDACTED]");
  // The fingerprint is that of the canonical body (the top-level nonce left out).
  const std::string canonical = canonical_body_text(test::json(body));
  const auto fp = fingerprint_blocks({4096, trace_seed()}, canonical);
  EXPECT_EQ(rec.at("fingerprint").at("body_hash").as_string(), hex128(fp.whole));
  EXPECT_EQ(rec.at("fingerprint").at("len_bytes").to_number<std::size_t>(), canonical.size());
  EXPECT_EQ(rec.at("fingerprint").at("block_hashes").as_array().size(), 2u);
  EXPECT_EQ(rec.at("fingerprint").at("token_estimate").to_number<std::size_t>(),
            canonical.size() / 4);
}

TEST(TracedModel, ErrorsAreRecordedAndReturnedUnchanged) {
  Traced t;
  t.inner->generate_answer = core::CoreError::timeout("slow");
  auto r = run_sync(t.model->do_generate({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::CoreError::timeout("slow"));
  auto rec = t.last();
  EXPECT_EQ(rec.at("error"), "request timed out: slow");
  EXPECT_TRUE(rec.at("request_id").is_null());
  EXPECT_TRUE(rec.at("usage").at("input_total").is_null());
  EXPECT_EQ(rec.at("fingerprint").at("body_hash"), "");

  t.inner->stream_error = core::CoreError::aborted();
  EXPECT_EQ(run_sync(t.model->do_stream({})).error(), core::CoreError::aborted());
  EXPECT_EQ(t.last().at("error"), "request aborted");
}

TEST(TracedModel, RepeatedRequestMatchesItsPrefix) {
  Traced t("openai", true);
  const std::string body = R"({"p":")" + std::string(9000, 'y') + R"("})";
  t.inner->generate_answer = with_body(body, 2500, 0);
  ASSERT_TRUE(run_sync(t.model->do_generate({})).ok());
  auto first = t.last();
  EXPECT_EQ(first.at("verdict").at("kind"), "Trusted");  // claim 0, first of its scope
  t.inner->generate_answer = with_body(body, 2500, 1024);
  ASSERT_TRUE(run_sync(t.model->do_generate({})).ok());
  auto second = t.last();
  // Three blocks matched: upper bound 4096 * 4 bytes, capped by the body, / 4, by the input.
  EXPECT_EQ(second.at("lcp_token_upper"), std::min<std::uint64_t>(9008 / 4, 2500));
  EXPECT_EQ(second.at("verdict").at("lcp_bytes"), 3 * 4096);
  EXPECT_EQ(second.at("verdict").at("kind"), "Trusted");
  EXPECT_EQ(second.at("fingerprint"), first.at("fingerprint"));
  // The generated ids count up by one.
  auto id = [](const boost::json::value& r) {
    std::string s(r.at("call_id").as_string());
    return std::stoull(s.substr(s.rfind('-') + 1));
  };
  EXPECT_EQ(id(second), id(first) + 1);
}

TEST(TracedModel, CallIdFromOptionsAndDeepSeekRawCounts) {
  for (int hit : {-1, 0}) {
    SCOPED_TRACE(hit);
    Traced t("deepseek", true);
    auto res = text_result("x", 100, 1);
    res.usage.raw = test::json(R"({"prompt_cache_hit_tokens":)" + std::to_string(hit) +
                               R"(,"prompt_cache_miss_tokens":5})");
    t.inner->generate_answer = res;
    core::CallOptions o;
    o.call_id = "call-7";
    ASSERT_TRUE(run_sync(t.model->do_generate(o)).ok());
    auto rec = t.last();
    EXPECT_EQ(rec.at("call_id"), "call-7");
    // hit -1 is no count at all, so the hit + miss identity is not checked.
    const auto& violated = rec.at("verdict").at("violated").as_array();
    EXPECT_EQ(violated.size(), hit < 0 ? 0u : 1u);
  }
}

TEST(TracedModel, StreamProbe) {
  using P = core::StreamPart;
  Traced t;
  core::Usage u1, u2;
  u1.input_tokens.total = 1;
  u2.input_tokens.total = 2;
  t.inner->stream_items =
      testing::items(P::StreamStart{}, P::ResponseMetadata{}, P::TextStart{"0", {}},
                     P::ToolCall{"c", "f", boost::json::object{}, {}, {}, {}, {}},
                     P::Error{core::CoreError::other("first")}, core::CoreError::other("second"),
                     P::Finish{{}, u1, {}}, P::Finish{{}, u2, {}});
  t.inner->stream_headers = core::HeaderMap{{"cache-status", "x"}};
  EXPECT_EQ(t.consume(), 8u);  // every item reaches the caller
  auto rec = t.last();
  EXPECT_TRUE(rec.at("ttft_ms").is_uint64() || rec.at("ttft_ms").is_int64());
  EXPECT_TRUE(rec.at("request_id").is_null());
  EXPECT_EQ(rec.at("error"), "first");
  EXPECT_EQ(rec.at("usage").at("input_total"), 2);
  EXPECT_EQ(rec.at("response_cache_headers").at("cache-status"), "x");

  // No content part: no ttft. Dropped before its end: the drop is the error.
  Traced d;
  d.inner->stream_items =
      testing::items(P::StreamStart{}, P::TextStart{"0", {}}, P::TextEnd{"0", {}});
  EXPECT_EQ(d.consume({}, 2), 2u);
  auto dropped = d.last();
  EXPECT_TRUE(dropped.at("ttft_ms").is_null());
  EXPECT_EQ(dropped.at("error"), "stream dropped before completion");
  EXPECT_FALSE(dropped.as_object().contains("response_cache_headers"));
  EXPECT_EQ(d.store->record_count(), 1u);
}

TEST(TracedModel, PassesDescriptionThrough) {
  Traced t;
  t.inner->base_url = "http://x";
  EXPECT_EQ(t.model->provider_id(), "test.named");
  EXPECT_EQ(t.model->model_id(), "inner-model");
  EXPECT_EQ(t.model->provider_record(), t.inner->provider_record());
  // A second layer records every call too.
  auto outer_store = trace_store_default();
  TracedModel outer(t.model, outer_store);
  ASSERT_TRUE(run_sync(outer.do_generate({})).ok());
  EXPECT_EQ(outer_store->record_count(), 1u);
  EXPECT_EQ(t.store->record_count(), 1u);
}

}  // namespace
}  // namespace welko::engine
