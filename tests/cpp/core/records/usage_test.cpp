/*
 * Checks the JSON written for token usage, finish reasons and warnings, and how add_usage sums two
 * usages. write_with runs a writer call against a fresh JsonWriter and returns the text. This lets
 * the streaming writers and the value route, usage_to_value then value_to_string, be checked
 * against one expected string.
 */
#include "core/records/usage.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "core/records/finish_reason.hpp"
#include "core/records/warning.hpp"

namespace welko::core {
namespace {

TokenUsage total_only(std::uint32_t total) {
  TokenUsage u;
  u.total = total;
  return u;
}

template <class F>
std::string write_with(F f) {
  std::string out;
  json::JsonWriter w(out);
  f(w);
  return out;
}

// total is always written, even as null. The other counters appear only when set, in field order:
// cached is total 1200, no_cache 200, cache_read 1000. raw comes last and only when present. The
// uint32 maximum 4294967295 is written in full.
TEST(UsageWriter, NullAndAbsentRules) {
  TokenUsage only_reasoning;
  only_reasoning.reasoning = 7;
  TokenUsage cached{1200, 200, 1000, {}, {}, {}};
  struct Case {
    const char* name;
    Usage usage;
    const char* json;
  };
  const Case cases[] = {
      {"empty", Usage{}, R"({"input_tokens":{"total":null},"output_tokens":{"total":null}})"},
      {"only_reasoning", Usage{{}, only_reasoning, {}},
       R"({"input_tokens":{"total":null},"output_tokens":{"total":null,"reasoning":7}})"},
      {"cached", Usage{cached, total_only(12), {}},
       R"({"input_tokens":{"total":1200,"no_cache":200,"cache_read":1000},"output_tokens":{"total":12}})"},
      {"raw_last", Usage{total_only(4294967295u), {}, boost::json::object{{"prompt_tokens", 3}}},
       R"({"input_tokens":{"total":4294967295},"output_tokens":{"total":null},"raw":{"prompt_tokens":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_with([&](auto& w) { write_usage(w, c.usage); }), c.json);
    EXPECT_EQ(json::value_to_string(usage_to_value(c.usage)), c.json);
  }
}

// add_usage sums each counter on its own. Set plus unset keeps the set value, as 5 with nothing
// gives 5 and nothing with 3 gives 3. 4294967290 + 10 would exceed 4294967295, so the result stays
// at that maximum. raw is dropped from any sum, and two unset counters stay unset.
TEST(AddUsage, CounterWise) {
  Usage a;
  a.input_tokens.total = 5;
  a.output_tokens.text = 4294967290u;
  a.raw = boost::json::object{{"x", 1}};
  Usage b;
  b.input_tokens.no_cache = 3;
  b.output_tokens.text = 10;  // saturates instead of wrapping
  b.output_tokens.total = 2;
  b.raw = boost::json::object{{"y", 1}};
  const Usage sum = add_usage(a, b);
  EXPECT_EQ(sum.input_tokens, (TokenUsage{5, 3, {}, {}, {}, {}}));
  EXPECT_EQ(sum.output_tokens, (TokenUsage{2, {}, {}, {}, 4294967295u, {}}));
  EXPECT_FALSE(sum.raw.has_value());
  Usage c;
  c.input_tokens.total = 1;
  EXPECT_EQ(add_usage(c, c).input_tokens.total, 2u);
  EXPECT_FALSE(add_usage(Usage{}, Usage{}).input_tokens.total.has_value());
}

// raw is written even when empty, as null. The unified value writes in kebab case, such as
// "content-filter", while finish_reason_name gives the name "ContentFilter".
TEST(FinishReasonWriter, RawAlwaysWritten) {
  EXPECT_EQ(write_with([](auto& w) {
              write_finish_reason(w, FinishReason{UnifiedFinishReason::Stop, {}});
            }),
            R"({"unified":"stop","raw":null})");
  EXPECT_EQ(write_with([](auto& w) {
              write_finish_reason(w, FinishReason{UnifiedFinishReason::ContentFilter, "SAFETY"});
            }),
            R"({"unified":"content-filter","raw":"SAFETY"})");
  EXPECT_EQ(json::value_to_string(finish_reason_to_value(UnifiedFinishReason::ToolCalls)),
            R"("tool-calls")");
  EXPECT_EQ(finish_reason_name(UnifiedFinishReason::ContentFilter), "ContentFilter");
}

// Each warning is wrapped in an object keyed by its variant. Unsupported writes empty details as
// null, and an empty list writes as [].
TEST(WarningWriter, Variants) {
  const std::vector<Warning> warnings = {
      Warning::Unsupported{"topK", {}},
      Warning::Compatibility{"seed", "ignored"},
      Warning::Deprecated{"max_tokens", "use max_output_tokens"},
      Warning::Other{"m"},
  };
  EXPECT_EQ(write_with([&](auto& w) { write_warnings(w, warnings); }),
            R"([{"Unsupported":{"feature":"topK","details":null}},)"
            R"({"Compatibility":{"feature":"seed","details":"ignored"}},)"
            R"({"Deprecated":{"setting":"max_tokens","message":"use max_output_tokens"}},)"
            R"({"Other":{"message":"m"}}])");
  EXPECT_EQ(write_with([&](auto& w) { write_warnings(w, {}); }), "[]");
}

}  // namespace
}  // namespace welko::core
