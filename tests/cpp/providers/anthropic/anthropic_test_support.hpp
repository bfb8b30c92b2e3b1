#pragma once
// Shared by the Anthropic adapter tests: call options from JSON text, warnings as JSON text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/call_options.hpp"
#include "core/records/generate_options_reader.hpp"
#include "core/records/prompt_reader.hpp"
#include "core/records/warning.hpp"
#include "support/record_text.hpp"

namespace welko::providers::anthropic::test {

// `prompt` is a JSON array of prompt messages ({"role","content":[parts],"provider_options"?});
// `options` a GenerateTextOptions object.
inline core::CallOptions call_options(std::string_view prompt, std::string_view options = "{}") {
  auto messages = core::json::from_text<std::vector<core::LanguageModelPromptMessage>>(prompt);
  EXPECT_TRUE(messages.ok()) << (messages.ok() ? "" : messages.error().message());
  auto opts = core::read_generate_text_options(options);
  EXPECT_TRUE(opts.ok()) << (opts.ok() ? "" : opts.error().message());
  return core::make_call_options(
      messages.ok() ? std::move(*messages) : std::vector<core::LanguageModelPromptMessage>{},
      opts.ok() ? std::move(*opts) : core::GenerateTextOptions{});
}

using welko::test::warnings_text;

inline constexpr std::string_view kHi =
    R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])";

}  // namespace welko::providers::anthropic::test
