/*
 * Table test of classify_openai_model_id, which maps a model id to four flags: reasoning model,
 * flex processing, priority processing, and sampling with effort "none". Each row pins all four
 * flags for one id, including malformed ids, empty ids and ids whose number overflows 32 bits, so
 * any change to the id rules shows up as a named failing row.
 */
#include "providers/openai/model_id_rules.hpp"

#include <gtest/gtest.h>

namespace welko::providers::openai {
namespace {

// One row: the id, then the four flags expected for it, in the order the loop below checks them
// against OpenAIModelTraits.
struct Case {
  const char* id;
  bool reasoning, flex, priority, effort_none;
};

TEST(ClassifyOpenAIModelId, Table) {
  // Rows worth noting: "O3" and "openai/gpt-5" give all false, so the id must start with the
  // lower-case family name. "o4294967296" gives all false, while "gpt-4294967296" still gets
  // priority like gpt-4. "nano" ids lose only priority. gpt-5-chat and gpt-6-chat lose the three
  // processing flags, yet gpt-5.0-chat, gpt-5.x-chat and gpt-5.1-chat-latest keep them. Only ids
  // from gpt-5.1 onward allow effort-none sampling.
  static const Case kCases[] = {
      {"gpt-4o", false, false, true, false},
      {"gpt-4.1", false, false, true, false},
      {"gpt-4", false, false, true, false},
      {"gpt-4o-mini", false, false, true, false},
      {"gpt-3.5-turbo", false, false, false, false},
      {"chatgpt-4o-latest", false, false, false, false},
      {"openai/gpt-5", false, false, false, false},
      {"O3", false, false, false, false},
      {"omni", false, false, false, false},
      {"o1", true, false, false, false},
      {"o1-mini", true, false, false, false},
      {"o0", true, false, false, false},
      {"o2", true, false, false, false},
      {"o3", true, true, true, false},
      {"o3-mini", true, true, true, false},
      {"o4-mini", true, true, true, false},
      {"o10", true, true, true, false},
      {"o3x", true, true, true, false},
      {"o4294967296", false, false, false, false},
      {"gpt-5", true, true, true, false},
      {"gpt-5-mini", true, true, true, false},
      {"gpt-5.0", true, true, true, false},
      {"gpt-5-codex", true, true, true, false},
      {"gpt-5-nano", true, true, false, false},
      {"gpt-5nano", true, true, false, false},
      {"gpt-5-chat-latest", false, false, false, false},
      {"gpt-5-chat", false, false, false, false},
      {"gpt-5chat", false, false, false, false},
      {"gpt-5.1", true, true, true, true},
      {"gpt-5.1-chat-latest", true, true, true, true},
      {"gpt-5.2-pro", true, true, true, true},
      {"gpt-6", true, true, true, true},
      {"gpt-10", true, true, true, true},
      {"gpt-5.1-nano", true, true, false, true},
      {"gpt-6-nano", true, true, false, true},
      {"gpt-6-chat", false, false, false, true},
      {"gpt-5.99999999999-chat", false, false, false, false},
      {"gpt-5.0-chat", true, true, true, false},
      {"gpt-5.x-chat", true, true, true, false},
      {"gpt-4294967296", false, false, true, false},
      {"", false, false, false, false},
      {"o", false, false, false, false},
      {"gpt-", false, false, false, false},
      {"gpt-+5", false, false, false, false},
  };
  for (const Case& c : kCases) {
    // The id is traced so that a failed expectation names its row.
    SCOPED_TRACE(c.id);
    OpenAIModelTraits t = classify_openai_model_id(c.id);
    EXPECT_EQ(t.reasoning_model, c.reasoning);
    EXPECT_EQ(t.flex_processing, c.flex);
    EXPECT_EQ(t.priority_processing, c.priority);
    EXPECT_EQ(t.effort_none_sampling, c.effort_none);
  }
}

}  // namespace
}  // namespace welko::providers::openai
