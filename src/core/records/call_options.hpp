#pragma once
// CallOptions: what a language model's do_generate / do_stream receives.

#include <optional>
#include <string>
#include <vector>

#include "core/recording_context.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"

namespace welko::core {

// The normalised prompt followed by the GenerateTextOptions members without `instructions`;
// `tool_choice` is never absent. The last three members are never serialised. A copy copies every
// member and shares the abort signal and the recorder with the original.
struct CallOptions {
  std::vector<LanguageModelPromptMessage> prompt;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<double> top_p;
  std::optional<double> top_k;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::optional<ResponseFormat> response_format;
  std::optional<std::uint64_t> seed;
  std::optional<std::vector<Tool>> tools;
  ToolChoice tool_choice;  // "auto" when the caller gave none
  std::optional<HeaderMap> headers;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<ReasoningEffort> reasoning;
  std::optional<JsonValue> body_overrides;
  std::optional<std::uint32_t> max_retries;
  std::optional<TimeoutConfiguration> timeout;
  std::optional<std::string> session_id;
  std::optional<bool> include_raw_chunks;

  std::optional<std::string> call_id;         // set by the engine only when recording
  std::optional<RecordingContext> recording;  // set by the engine only when recording
  std::optional<AbortSignal> abort_signal;    // moved across from the options
};

// Builds CallOptions by moving every member of `options` except `instructions` (the caller has
// already put it into `prompt` as its leading system message) and `tool_choice`, which becomes
// "auto" when not given. The call id and recording context start absent. Uses up `options`.
CallOptions make_call_options(std::vector<LanguageModelPromptMessage> prompt,
                              GenerateTextOptions&& options);

// The recorded form: {"prompt":[...], then the nineteen option keys}. Members not given are null,
// except "session_id", left out when not given (19 keys without a session, 20 with one);
// "tool_choice" is never null. The call id, recording context and abort signal are not written.
// Cannot fail on a well-formed record (the Result leaves room for nested writers).
Result<JsonValue> call_options_to_value(const CallOptions& options);

}  // namespace welko::core
