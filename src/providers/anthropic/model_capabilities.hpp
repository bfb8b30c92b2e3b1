#pragma once
// What a Claude model id implies for a request: the output token ceiling and five behaviour flags,
// found by plain substring tests on the id (case-sensitive, first matching row wins). Pure.

#include <cstdint>
#include <string_view>

namespace welko::providers::anthropic {

struct AnthropicModelCapabilities {
  std::uint32_t max_output_tokens = 4096;
  bool adaptive_thinking = false;
  bool no_sampling_params = false;
  bool xhigh_effort = false;
  bool effort_capped_without_thinking = false;
  bool strict_tools = false;
};

struct CapabilityLookup {
  AnthropicModelCapabilities capabilities;
  bool unknown = false;  // legacy, generic "claude-" or foreign ids: the caller warns
};

CapabilityLookup anthropic_model_capabilities(std::string_view model_id);

// Claude 2, instant and 3 generations, read from the text after the first "claude-".
bool is_legacy_claude_model(std::string_view model_id);

}  // namespace welko::providers::anthropic
