/*
 * Checks how a session id is resolved for a call and attached to its recording. FixedInferer
 * returns the explicit id when one is given and otherwise the fixed inferred-1, and keeps the
 * explicit id and prompt size it was asked about. The second test runs two text generations under
 * a scoped recorder and store, then checks that the inferer saw the prepared prompt, that the
 * store registered both calls, and that the recorder attached steps 0 and 1.
 */
#include "engine/recording/session_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/generation/text_generation.hpp"
#include "support/scoped_recording.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

// Infers a fixed session and remembers what it was asked.
class FixedInferer final : public SessionInferer {
 public:
  std::optional<ResolvedSession> resolve(
      const std::optional<std::string>& explicit_id,
      const std::vector<core::LanguageModelPromptMessage>& prompt) override {
    asked_explicit = explicit_id;
    prompt_size = prompt.size();
    if (explicit_id) return ResolvedSession{*explicit_id, false};
    return ResolvedSession{"inferred-1", true};
  }
  std::optional<std::string> asked_explicit;
  std::size_t prompt_size = 0;
};

TEST(SessionStore, ResolveWithoutInferer) {
  // With no inferer installed only an explicit id resolves; it comes back unchanged and not marked
  // inferred.
  EXPECT_FALSE(resolve_session_id(std::nullopt, {}).has_value());
  auto r = resolve_session_id(std::string("s"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->session_id, "s");
  EXPECT_FALSE(r->inferred);
}

TEST(SessionStore, InferredSessionIsRegisteredWithTheStepAttached) {
  testing::ScopedRecording rec(/*with_recorder=*/true, /*with_store=*/true);
  auto inferer = std::make_shared<FixedInferer>();
  // The inferer is installed process-wide and cleared again once both generations have run.
  set_session_inferer(inferer);
  testing::ScriptedModel model;
  core::DoGenerateResult answer;
  model.generate_answer = answer;
  core::GenerateTextOptions o;
  o.instructions = "sys";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testing::run_sync(core_generate_text(model, std::string("p"), o)).ok());
  }
  set_session_inferer(nullptr);
  EXPECT_FALSE(inferer->asked_explicit.has_value());
  EXPECT_EQ(inferer->prompt_size, 2u);  // the prepared prompt, instructions included
  // Each generation registers once with the store, and the recorder attaches the session once per
  // call, with steps 0 and 1.
  EXPECT_EQ(rec.store->registered, (std::vector<std::string>{"inferred-1 recorded inferred",
                                                             "inferred-1 recorded inferred"}));
  const auto ops = rec.recorder->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "attach_session inferred-1 0"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "attach_session inferred-1 1"), 1);
}

}  // namespace
}  // namespace welko::engine
