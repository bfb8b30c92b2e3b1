/*
 * Checks call-id generation and the outcome records built from a successful response or from an
 * error.
 */
#include "engine/generation/call_outcome.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/json/json_writer.hpp"

namespace welko::engine {
namespace {

// All 1000 ids must match call-<digits>-<digits> and must be distinct from each other.
TEST(CallOutcome, CallIdsAreFreshAndShaped) {
  const std::regex shape("call-[0-9]+-[0-9]+");
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_call_id();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(CallOutcome, OutcomeRecords) {
  core::DoGenerateResult r;
  // The ContentFilter reason is written as "content-filter", and the raw provider text "safety" is
  // not carried into the outcome.
  r.finish_reason = {core::UnifiedFinishReason::ContentFilter, std::string("safety")};
  r.usage.input_tokens.total = 3;
  const auto ok = outcome_from_response(r);
  EXPECT_EQ(ok.status, core::OutcomeStatus::Success);
  EXPECT_EQ(ok.finish_reason, "content-filter");
  ASSERT_TRUE(ok.usage.has_value());
  // The unset output total appears as null instead of being left out.
  EXPECT_EQ(core::json::value_to_string(*ok.usage),
            R"({"input_tokens":{"total":3},"output_tokens":{"total":null}})");
  EXPECT_FALSE(ok.error.has_value());

  // An error outcome carries only the error's message, and its finish reason and usage stay empty.
  const auto err = outcome_from_error(core::CoreError::aborted());
  EXPECT_EQ(err.status, core::OutcomeStatus::Error);
  EXPECT_EQ(err.error, "request aborted");
  EXPECT_FALSE(err.finish_reason.has_value());
  EXPECT_FALSE(err.usage.has_value());
}

}  // namespace
}  // namespace welko::engine
