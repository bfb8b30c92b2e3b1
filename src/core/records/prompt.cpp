/*
 * Writes prompt messages as JSON, builds the same layout as a boost::json tree, and compares
 * message lists. Both the writer and the tree builder emit role, content and provider_options in
 * that order. Both turn an absent provider_options into null, so either form of a message has the
 * same keys. The comparison walks two lists in step and stops at the first difference.
 */
#include "core/records/prompt.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/records/json_value_eq.hpp"

namespace welko::core {

void write_model_message(json::JsonWriter& w, const ModelMessage& message) {
  w.begin_object();
  w.member_string("role", role_word(message.role));
  w.key("content");
  // The content variant has two alternatives, so when it is not a string the std::get below cannot
  // throw.
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    w.string(*text);
  } else {
    write_content_parts(w, std::get<std::vector<ContentPart>>(message.content));
  }
  w.end_object();
}

void write_prompt_message(json::JsonWriter& w, const LanguageModelPromptMessage& message) {
  w.begin_object();
  w.member_string("role", role_word(message.role));
  w.key("content");
  write_content_parts(w, message.content);
  // Always written, so a reader sees all three members whether or not options were given.
  w.key("provider_options");
  if (message.provider_options) {
    w.value(*message.provider_options);
  } else {
    w.null();
  }
  w.end_object();
}

void serialize_prompt_message(const LanguageModelPromptMessage& message, std::string& out) {
  json::JsonWriter w(out);
  write_prompt_message(w, message);
}

// Mirrors write_prompt_message member for member, but builds a value tree; each content part goes
// through content_part_to_value.
JsonValue prompt_message_to_value(const LanguageModelPromptMessage& message) {
  boost::json::object o;
  o.emplace("role", role_word(message.role));
  boost::json::array content;
  // One slot per part, so the array does not regrow while it is filled.
  content.reserve(message.content.size());
  for (const auto& part : message.content) content.push_back(content_part_to_value(part));
  o.emplace("content", std::move(content));
  if (message.provider_options) {
    o.emplace("provider_options", *message.provider_options);
  } else {
    // nullptr becomes a JSON null, matching the writer's output for absent options.
    o.emplace("provider_options", nullptr);
  }
  return o;
}

bool prompt_messages_eq(const std::vector<LanguageModelPromptMessage>& a,
                        const std::vector<LanguageModelPromptMessage>& b, std::size_t n) {
  // Callers promise n messages on both sides; a shorter list is simply not equal (no overread).
  if (a.size() < n || b.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.role != y.role || !content_parts_eq(x.content, y.content)) return false;
    // Presence is compared first, so the dereference below only runs when both sides hold a value.
    if (x.provider_options.has_value() != y.provider_options.has_value()) return false;
    if (x.provider_options && !json_values_eq(*x.provider_options, *y.provider_options)) {
      return false;
    }
  }
  return true;
}

}  // namespace welko::core
