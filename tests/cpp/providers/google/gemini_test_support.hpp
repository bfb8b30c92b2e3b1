#pragma once
// Helpers of the Gemini tests: call options from JSON texts, results as JSON text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "core/records/call_options.hpp"
#include "core/records/generate_options_reader.hpp"
#include "core/records/prompt_reader.hpp"
#include "core/records/warning.hpp"
#include "support/record_text.hpp"

namespace welko::providers::google::testing {

// CallOptions from a prompt text (a JSON list of prompt messages) and an options text.
inline core::CallOptions call_options(std::string_view prompt, std::string_view options = "{}") {
  auto messages = core::json::from_text<std::vector<core::LanguageModelPromptMessage>>(prompt);
  EXPECT_TRUE(messages.ok()) << (messages.ok() ? "" : messages.error().message());
  auto opts = core::read_generate_text_options(options);
  EXPECT_TRUE(opts.ok()) << (opts.ok() ? "" : opts.error().message());
  if (!messages.ok() || !opts.ok()) return {};
  return core::make_call_options(std::move(*messages), std::move(*opts));
}

using welko::test::warnings_text;

}  // namespace welko::providers::google::testing
