/*
 * Turns a caller's prompt and options into what a model call receives. normalize_prompt turns a
 * plain string or a message list into a message vector. build_call_prompt puts any instructions
 * first as a system message and turns each message's content into a list of parts. It copies from
 * a const vector or moves from an rvalue one, both through one template. build_call_options passes
 * that prompt and the remaining options to make_call_options. reasoning_signature reads a
 * signature string out of provider metadata.
 */
#include "engine/generation/call_preparation.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

namespace welko::engine {

std::pair<std::vector<core::ModelMessage>, std::optional<std::string>> normalize_prompt(
    core::ModelPrompt prompt, std::optional<std::string> instructions) {
  std::vector<core::ModelMessage> messages;
  if (auto* list = std::get_if<std::vector<core::ModelMessage>>(&prompt)) {
    messages = std::move(*list);
  } else {
    // Any prompt that is not a message list holds a string, which becomes one user message.
    messages.push_back(
        core::ModelMessage{core::Role::User, std::move(std::get<std::string>(prompt))});
  }
  return {std::move(messages), std::move(instructions)};
}

namespace {

// `v` moved from when the caller hands its messages over, else copied from.
template <bool Move, class T>
decltype(auto) take(T& v) {
  // With Move the result is an rvalue, so the caller's string or part vector is moved out;
  // otherwise it is a const lvalue and gets copied.
  if constexpr (Move) {
    return std::move(v);
  } else {
    return static_cast<const T&>(v);
  }
}

// Both overloads below: `Messages` is a const vector (texts and parts copied) or a mutable one
// (moved out).
template <class Messages>
std::vector<core::LanguageModelPromptMessage> prompt_from(
    Messages& messages, const std::optional<std::string>& instructions) {
  // The const overload deduces a const Messages and copies. The rvalue overload passes its named,
  // non-const vector and moves.
  constexpr bool kMove = !std::is_const_v<Messages>;
  std::vector<core::LanguageModelPromptMessage> out;
  // One slot per message plus one for the system message: three messages with instructions reserve
  // four.
  out.reserve(messages.size() + (instructions ? 1 : 0));
  if (instructions) {
    core::LanguageModelPromptMessage system;
    system.role = core::Role::System;
    system.content.push_back(core::ContentPart::Text{*instructions, std::nullopt});
    out.push_back(std::move(system));
  }
  for (auto& m : messages) {
    core::LanguageModelPromptMessage msg;
    msg.role = m.role;
    // Plain text becomes a single text part with no provider options; a part list replaces
    // msg.content whole.
    if (auto* text = std::get_if<std::string>(&m.content)) {
      msg.content.push_back(core::ContentPart::Text{take<kMove>(*text), std::nullopt});
    } else {
      msg.content = take<kMove>(std::get<std::vector<core::ContentPart>>(m.content));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace

std::vector<core::LanguageModelPromptMessage> build_call_prompt(
    const std::vector<core::ModelMessage>& messages,
    const std::optional<std::string>& instructions) {
  return prompt_from(messages, instructions);
}

std::vector<core::LanguageModelPromptMessage> build_call_prompt(
    std::vector<core::ModelMessage>&& messages, const std::optional<std::string>& instructions) {
  auto out = prompt_from(messages, instructions);
  // The entries were emptied by the moves, so clearing leaves the caller an empty vector instead
  // of hollow messages.
  messages.clear();
  return out;
}

core::CallOptions build_call_options(core::GenerateTextOptions&& options,
                                     std::vector<core::LanguageModelPromptMessage> prompt) {
  // The instructions already live in `prompt` as its leading system message; they go with
  // `options` here.
  return core::make_call_options(std::move(prompt), std::move(options));
}

std::optional<std::string> reasoning_signature(const std::optional<core::JsonValue>& metadata) {
  if (!metadata) return std::nullopt;
  const auto* obj = metadata->if_object();
  if (!obj) return std::nullopt;
  // The order sets priority: the first key whose value is an object holding a string "signature"
  // wins, and any other shape falls through to the next key.
  for (std::string_view provider : {"anthropic", "bedrock", "amazonBedrock"}) {
    const auto* entry = obj->if_contains(provider);
    if (!entry) continue;
    const auto* inner = entry->if_object();
    if (!inner) continue;
    const auto* sig = inner->if_contains("signature");
    if (sig && sig->is_string()) return std::string(sig->get_string());
  }
  return std::nullopt;
}

}  // namespace welko::engine
