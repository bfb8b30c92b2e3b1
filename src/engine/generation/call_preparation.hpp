#pragma once
// Call preparation: the caller's ModelPrompt and GenerateTextOptions become the CallOptions a
// LanguageModel receives. Run once per text call, in this order: normalize_prompt,
// build_call_prompt, build_call_options. None of these can fail, block, log or touch process-wide
// state; they only copy and move data. Callable from any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/call_options.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"

namespace welko::engine {

// The caller's messages in order: a plain-text prompt becomes one user message whose content is
// that text (the plain-text form, not a list of parts). A message list is taken over unchanged.
// `instructions` is passed through untouched.
std::pair<std::vector<core::ModelMessage>, std::optional<std::string>> normalize_prompt(
    core::ModelPrompt prompt, std::optional<std::string> instructions);

// The normalised prompt handed to a model: when `instructions` is present (even empty), first a
// "system" message with one text part holding it; then each message in order, plain-text content
// as one text part, part lists copied unchanged. Message provider_options are absent. Inputs are
// only read.
std::vector<core::LanguageModelPromptMessage> build_call_prompt(
    const std::vector<core::ModelMessage>& messages,
    const std::optional<std::string>& instructions);

// As above, but takes the messages over: their texts and parts are moved, not copied (the engine's
// own path, where the normalised messages are not needed afterwards).
std::vector<core::LanguageModelPromptMessage> build_call_prompt(
    std::vector<core::ModelMessage>&& messages, const std::optional<std::string>& instructions);

// Moves every option except `instructions` into CallOptions unchanged (nothing validated; only
// tool_choice reads "auto" when not given, as CallOptions holds it). The call id and recording
// context are absent: only the engine's recorder hook sets them. Consumes `options` (taken by
// reference: a call's options are moved on every layer of the call, some hundred instructions
// each).
core::CallOptions build_call_options(core::GenerateTextOptions&& options,
                                     std::vector<core::LanguageModelPromptMessage> prompt);

// The signature of a reasoning part, from its provider metadata: the string "signature" member
// of the "anthropic" object, else of "bedrock", else of "amazonBedrock". A member that is not a
// string counts as missing; metadata that is not an object gives none. Pure.
std::optional<std::string> reasoning_signature(const std::optional<core::JsonValue>& metadata);

}  // namespace welko::engine
