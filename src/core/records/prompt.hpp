#pragma once
// Prompt records: what a caller passes (ModelPrompt of ModelMessage) and the normalised
// LanguageModelPromptMessage list that models receive. Plain owned values.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/content_part.hpp"
#include "core/records/record_types.hpp"
#include "core/records/role.hpp"

namespace welko::core {

// Plain text, or a list of content parts (possibly empty).
using MessageContent = std::variant<std::string, std::vector<ContentPart>>;

struct ModelMessage {
  Role role = Role::User;
  MessageContent content;
};

// Plain text (one user message) or a list of messages (possibly empty).
using ModelPrompt = std::variant<std::string, std::vector<ModelMessage>>;

struct LanguageModelPromptMessage {
  Role role = Role::User;
  std::vector<ContentPart> content;
  // Absent and JSON null are the same. Adapters read it as a ProviderOptionsMap.
  std::optional<JsonValue> provider_options;
};

// Writers; cannot fail.
// {"role":"assistant","content":"text" | [parts]}
void write_model_message(json::JsonWriter& w, const ModelMessage& message);
// {"role":...,"content":[parts],"provider_options":null|value}; provider_options always written.
void write_prompt_message(json::JsonWriter& w, const LanguageModelPromptMessage& message);
void serialize_prompt_message(const LanguageModelPromptMessage& message, std::string& out);
JsonValue prompt_message_to_value(const LanguageModelPromptMessage& message);

// Whether the first `n` messages of `a` and `b` are pairwise equal: same role, content equal by
// content_parts_eq, provider_options both absent or both present and equal by json_values_eq.
// The caller makes sure both lists hold at least n messages. Pure.
bool prompt_messages_eq(const std::vector<LanguageModelPromptMessage>& a,
                        const std::vector<LanguageModelPromptMessage>& b, std::size_t n);

}  // namespace welko::core
