#pragma once
// A call's prompt as the Messages API's "system" blocks and "messages" turns: leading system
// messages become the system list, consecutive messages landing on one role merge into one turn,
// tool messages travel as user turns, a later system message stays a "system" turn of its own,
// and the text ending a trailing assistant turn is trimmed. Pure; any thread.

#include <optional>
#include <vector>

#include "core/records/prompt.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "providers/anthropic/provider_tools.hpp"

namespace welko::providers::anthropic {

struct AnthropicPromptConversion {
  std::optional<boost::json::array> system;  // absent rather than empty
  boost::json::array messages;
  std::vector<core::Warning> warnings;  // the parts' warnings, then the cache-control ones
  BetaSet betas;
};

// The first error of a part conversion fails the whole conversion (Part errors of
// convert_anthropic_part); nothing else fails.
core::Result<AnthropicPromptConversion> convert_anthropic_prompt(
    const std::vector<core::LanguageModelPromptMessage>& prompt, bool thinking,
    const ToolNameMapping& mapping);

}  // namespace welko::providers::anthropic
