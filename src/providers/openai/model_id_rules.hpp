#pragma once
// Model-id rules of the chat-completions adapter: which request conventions a model id implies.
// Pure; callable from any thread.

#include <string_view>

namespace welko::providers::openai {

struct OpenAIModelTraits {
  // Takes "max_completion_tokens", rejects sampling parameters, gets system messages as
  // "developer".
  bool reasoning_model = false;
  bool flex_processing = false;       // service tier "flex" allowed
  bool priority_processing = false;   // service tier "priority" allowed
  bool effort_none_sampling = false;  // temperature/top_p allowed when the effort is "none"

  bool operator==(const OpenAIModelTraits&) const = default;
};

// Classifies ids such as "o3", "gpt-4o", "gpt-5.1-nano" (exact, case-sensitive prefixes: "O3" and
// "openai/gpt-5" are plain models). Never fails.
OpenAIModelTraits classify_openai_model_id(std::string_view model_id);

}  // namespace welko::providers::openai
