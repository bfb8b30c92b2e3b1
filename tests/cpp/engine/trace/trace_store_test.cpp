#include "engine/trace/trace_store.hpp"

#include <gtest/gtest.h>

#include "engine/trace/fingerprint.hpp"

namespace welko::engine {
namespace {

// A record of `scope` whose blocks are the given small numbers (as 128-bit values).
TraceRecord record(std::string call_id, std::uint64_t scope, std::vector<std::uint64_t> blocks,
                   std::uint64_t sent_mono_ms = 0, std::optional<std::string> session = {}) {
  TraceRecord r;
  r.provider = "p";
  r.model = "m";
  r.call_id = std::move(call_id);
  r.scope_key = scope;
  r.sent_mono_ms = sent_mono_ms;
  r.session_id = std::move(session);
  for (auto b : blocks) r.fingerprint.block_hashes.push_back(hex128({b, b}));
  r.fingerprint.len_bytes = blocks.size() * 4096;
  return r;
}

std::vector<Hash128> q(std::vector<std::uint64_t> blocks) {
  std::vector<Hash128> out;
  for (auto b : blocks) out.push_back({b, b});
  return out;
}

TEST(TraceStore, PrefixMatchPicksLongestThenLatest) {
  TraceStore s(16, 8);
  s.ingest(record("a", 1, {1, 2, 3}, 10, "s1"));
  s.ingest(record("b", 1, {1, 2}, 20, "s2"));
  s.ingest(record("c", 1, {1, 2, 9}, 30, "s3"));
  s.ingest(record("d", 2, {1, 2, 3}, 40));  // other scope
  auto m = s.match_prefix(1, q({1, 2, 3, 4}), 4096, 50, 1000);
  ASSERT_TRUE(m.match);
  EXPECT_EQ(m.match->lcp_blocks, 3u);
  EXPECT_EQ(m.match->lcp_bytes, 3u * 4096);
  EXPECT_EQ(m.match->session_id, "s1");
  // Equal lcp: the later one.
  m = s.match_prefix(1, q({1, 2, 7}), 4096, 50, 1000);
  ASSERT_TRUE(m.match);
  EXPECT_EQ(m.match->session_id, "s3");
  EXPECT_FALSE(s.match_prefix(1, q({5}), 4096, 50, 1000).match);
  EXPECT_FALSE(s.match_prefix(1, {}, 4096, 50, 1000).match);
  EXPECT_EQ(s.scope_count(1), 3u);
  EXPECT_EQ(s.scope_count(3), 0u);
}

TEST(TraceStore, TimeToLive) {
  TraceStore s(16, 8);
  s.ingest(record("a", 1, {1}, 100));
  auto exact = s.match_prefix(1, q({1}), 4096, 600, 500);  // exactly ttl old: matches
  EXPECT_TRUE(exact.match);
  auto old = s.match_prefix(1, q({1}), 4096, 601, 500);
  EXPECT_FALSE(old.match);
  EXPECT_TRUE(old.expired);
  auto early = s.match_prefix(1, q({1}), 4096, 50, 0);  // a clock before the slot counts as age 0
  EXPECT_TRUE(early.match);
}

TEST(TraceStore, EvictionAndPerScopeLimit) {
  TraceStore s(4, 2);
  s.ingest(record("a", 1, {1}, 1));
  s.ingest(record("b", 1, {2}, 2));
  s.ingest(record("c", 1, {3}, 3));  // scope full: a's slot emptied first
  EXPECT_EQ(s.scope_count(1), 2u);
  EXPECT_FALSE(s.match_prefix(1, q({1}), 4096, 3, 1000).match);
  EXPECT_TRUE(s.match_prefix(1, q({2}), 4096, 3, 1000).match);
  EXPECT_EQ(s.record_count(), 3u);  // its record stays
  s.ingest(record("d", 2, {4}, 4));
  s.ingest(record("e", 2, {5}, 5));  // 5th record: "a" leaves the records
  EXPECT_EQ(s.record_count(), 4u);
  auto lines = s.export_jsonl();
  EXPECT_EQ(lines.find("\"call_id\":\"a\""), std::string::npos);
  const std::string first_line = lines.substr(0, lines.find('\n'));
  EXPECT_NE(first_line.find("\"call_id\":\"b\""), std::string::npos);  // oldest first
}

TEST(TraceStore, StaysWithinBoundsUnderManyCalls) {
  TraceStore s(64, 8);
  for (std::uint64_t i = 0; i < 20000; ++i) {
    // Many scopes, sessions and distinct bodies of several blocks.
    s.ingest(record("call-" + std::to_string(i), i % 37, {i, i + 1, i + 2}, i,
                    "sess-" + std::to_string(i % 101)));
    if (i % 3 == 0) (void)s.match_prefix(i % 37, q({i, i + 1}), 4096, i, 1000);
    for (std::uint64_t k = 0; k < 37; ++k) ASSERT_LE(s.scope_count(k), 8u);
  }
  EXPECT_EQ(s.record_count(), 64u);
  // 64 live slots of 3 blocks, and at most a third more stale before a rebuild.
  EXPECT_LE(s.index_entry_count(), 64u * 3 * 4 / 3 + 3);
  std::size_t sessions_seen = 0;
  for (int k = 0; k < 101; ++k)
    sessions_seen += s.session_chain("sess-" + std::to_string(k)) ? 1 : 0;
  EXPECT_LE(sessions_seen, 64u);
}

TraceRecord usage_record(std::string provider, std::string model, std::optional<std::uint32_t> in,
                         std::optional<std::uint32_t> read, std::optional<std::uint64_t> ttft,
                         std::optional<VerdictKind> kind = {}, bool error = false) {
  TraceRecord r = record("x", 1, {});
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.usage.input_total = in;
  r.usage.cache_read = read;
  r.ttft_ms = ttft;
  if (kind) {
    r.verdict.emplace();
    r.verdict->kind = *kind;
  }
  if (error) r.error = "boom";
  return r;
}

TEST(TraceStore, AggregateGroupsRatesAndPercentiles) {
  TraceStore s(64, 64);
  s.ingest(usage_record("b", "m", 100, 50, 80, VerdictKind::Trusted));
  s.ingest(usage_record("a", "z", 0, 0, std::nullopt));
  s.ingest(
      usage_record("a", "y", std::nullopt, std::nullopt, std::nullopt, VerdictKind::Unknown, true));
  auto stats = s.aggregate({});
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].provider + stats[0].model, "ay");
  EXPECT_EQ(stats[1].provider + stats[1].model, "az");
  EXPECT_EQ(stats[0].errors, 1u);
  EXPECT_FALSE(stats[1].reported_hit_rate);
  EXPECT_EQ(stats[2].reported_hit_rate, 0.5);
  EXPECT_EQ(stats[2].ttft_p50_ms, 80u);
  EXPECT_EQ(stats[2].ttft_p95_ms, 80u);
  EXPECT_EQ(
      write_trace_stats_list({stats[1]}),
      R"([{"provider":"a","model":"z","requests":1,"input_tokens_total":0,)"
      R"("claimed_cache_read_total":0,"claimed_cache_write_total":0,"reported_hit_rate":null,)"
      R"("client_upper_bound_hit_rate":null,"verdict_counts":{},"ttft_p50_ms":null,)"
      R"("ttft_p95_ms":null,"errors":0}])");
  EXPECT_EQ(write_trace_stats_list({}), "[]");

  TraceStore t(64, 64);
  for (int v = 10; v <= 200; v += 10) t.ingest(usage_record("p", "m", 10, 1, v));
  auto one = t.aggregate({});
  EXPECT_EQ(one[0].ttft_p50_ms, 110u);
  EXPECT_EQ(one[0].ttft_p95_ms, 190u);
  TraceFilter f;
  f.provider = "q";
  EXPECT_TRUE(t.aggregate(f).empty());
}

TEST(TraceStore, SessionChainAndClear) {
  TraceStore s(16, 16);
  EXPECT_FALSE(s.session_chain("s"));
  s.ingest(record("r1", 1, {1, 2}, 1, "s"));
  auto single = s.session_chain("s");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->prefix_stability, 1.0);
  EXPECT_TRUE(single->breaks.empty());
  s.ingest(record("r2", 1, {1, 2, 3}, 2, "s"));  // extends r1
  s.ingest(record("r3", 1, {1, 9}, 3, "s"));     // breaks after one block
  auto chain = s.session_chain("s");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->record_ids, (std::vector<std::string>{"r1", "r2", "r3"}));
  ASSERT_EQ(chain->breaks.size(), 1u);
  EXPECT_EQ(chain->breaks[0].at_record_id, "r3");
  EXPECT_EQ(chain->breaks[0].prev_record_id, "r2");
  EXPECT_EQ(chain->breaks[0].lcp_bytes, 4096u);
  // (2 + 1 blocks shared) / (2 + 3 blocks sent)
  EXPECT_DOUBLE_EQ(chain->prefix_stability, 3.0 / 5.0);
  EXPECT_EQ(write_session_chain_view(*chain),
            R"({"session_id":"s","record_ids":["r1","r2","r3"],"prefix_stability":0.6,)"
            R"("breaks":[{"at_record_id":"r3","prev_record_id":"r2","lcp_bytes":4096,)"
            R"("expected_break":false,"kind":"Unknown"}]})");

  s.clear();
  EXPECT_EQ(s.export_jsonl(), "");
  EXPECT_FALSE(s.session_chain("s"));
  EXPECT_FALSE(s.match_prefix(1, q({1, 2}), 4096, 3, 1000).match);
  EXPECT_EQ(s.scope_count(1), 0u);
}

TEST(TraceRecordJson, OmissionsAndRedaction) {
  TraceRecord r = record("c1", 1, {});
  r.error = "API call error: boom";
  EXPECT_EQ(
      trace_record_to_json(r),
      R"({"provider":"p","model":"m","request_id":null,"session_id":null,"call_id":"c1",)"
      R"("sent_at_unix_ms":0,"ttft_ms":null,"fingerprint":{"body_hash":"","len_bytes":0,)"
      R"("block_size":4096,"block_hashes":[],"token_estimate":0},"usage":{"input_total":null,)"
      R"("input_no_cache":null,"cache_read":null,"cache_write":null,"output_total":null,)"
      R"("output_text":null,"output_reasoning":null},"error":"API call error: boom"})");
  r.error.reset();
  r.response_cache_headers =
      core::HeaderMap{{"cache-status", "HIT"}, {"set-cookie", "sid=1"}, {"x-api-key", "k"}};
  r.request_cache_hints = RequestCacheHints{true};
  r.lcp_token_upper = 7;
  const std::string text = trace_record_to_json(r);
  EXPECT_NE(text.find(R"("lcp_token_upper":7,"ttft_ms":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("response_cache_headers":{"cache-status":"HIT",)"
                      R"("set-cookie":"[REDACTED]","x-api-key":"[REDACTED]"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("request_cache_hints":{"requested_write":true}})"), std::string::npos);
}

TEST(TraceFilterReader, Table) {
  struct Case {
    const char* text;
    const char* error;
  };
  static const Case kCases[] = {
      {R"({"provider":"a","since_unix_ms":5,"other":1})", nullptr},
      {R"(["a",null,"s",5])", nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"since_unix_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct TraceFilter with 4 elements at line 1 column 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = read_trace_filter(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->provider, "a");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace welko::engine
