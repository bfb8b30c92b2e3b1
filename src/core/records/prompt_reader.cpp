/*
 * Reads prompt records from JSON. A role is read from its word. A ModelPrompt is either text or a
 * list of messages, and each message's content is either text or a list of content parts. A
 * LanguageModelPromptMessage has role, content and optional provider_options. Constant tables name
 * the fields and variants for json::read_struct and json::read_enum. Each reader fills a local and
 * moves it into the target only on success, so a failed read leaves the target as it was.
 */
#include "core/records/prompt_reader.hpp"

#include <boost/json/value.hpp>

#include "core/records/content_part_reader.hpp"
#include "core/records/member_fields.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::Presence;
using json::StructDesc;

// The index of each word is cast straight to Role, so this order must match the enum's values
// (System = 0 ... Tool = 3).
constexpr json::Variant kRoleVariants[] = {{"system"}, {"user"}, {"assistant"}, {"tool"}};
constexpr json::EnumDesc kRole{kRoleVariants};

constexpr Field kModelMessageFields[] = {{"role"}, {"content"}};
constexpr StructDesc kModelMessage{"struct ModelMessage", "struct ModelMessage with 2 elements",
                                   kModelMessageFields};

// Only provider_options may be absent; a missing role or content fails the read.
constexpr Field kPromptMessageFields[] = {
    {"role"}, {"content"}, {"provider_options", Presence::Optional}};
constexpr StructDesc kPromptMessage{"struct LanguageModelPromptMessage",
                                    "struct LanguageModelPromptMessage with 3 elements",
                                    kPromptMessageFields};

// An untagged union of a text and a list: `out` becomes the string, or else the List that
// `read_list` reads. Each alternative reads into a local, so a failed one leaves nothing behind.
template <class List, class V, class F>
bool read_text_or_list(json::Reader& r, std::string_view name, V& out, F read_list) {
  // Alternatives are tried in order, so a JSON string always becomes text and only a non-string is
  // tried as a list.
  return json::read_untagged(r, name,
                             {[&](json::Reader& a) {
                                std::string s;
                                if (!json::read(a, s)) return false;
                                out = std::move(s);
                                return true;
                              },
                              [&](json::Reader& a) {
                                // A fresh local for each attempt, so a list that fails halfway is
                                // discarded rather than assigned.
                                List list;
                                if (!read_list(a, list)) return false;
                                out = std::move(list);
                                return true;
                              }});
}

bool read_message_content(json::Reader& r, MessageContent& out) {
  return read_text_or_list<std::vector<ContentPart>>(
      r, "MessageContent", out,
      [](json::Reader& a, std::vector<ContentPart>& parts) { return json::read(a, parts); });
}

bool read_model_message(json::Reader& r, ModelMessage& out) {
  ModelMessage m;
  // Field 0 is role and every other index is content, matching the two-entry kModelMessageFields.
  if (!json::read_struct(r, kModelMessage, [&](json::Reader& f, std::size_t i) {
        return i == 0 ? read(f, m.role) : read_message_content(f, m.content);
      })) {
    return false;
  }
  out = std::move(m);
  return true;
}

bool read_model_prompt(json::Reader& r, ModelPrompt& out) {
  return read_text_or_list<std::vector<ModelMessage>>(
      r, "ModelPrompt", out, [](json::Reader& a, std::vector<ModelMessage>& messages) {
        // Each element is appended before it is read, so a failure leaves a partly filled entry;
        // that list is the local of read_text_or_list and is dropped with it.
        return json::read_seq(
            a, [&](json::Reader& e) { return read_model_message(e, messages.emplace_back()); });
      });
}

}  // namespace

bool read(json::Reader& r, Role& out) {
  std::size_t variant = 0;
  if (!json::read_enum(r, kRole, variant)) return false;
  // The index is one of the four entries of kRoleVariants, so the cast gives a valid Role.
  out = static_cast<Role>(variant);
  return true;
}

bool read(json::Reader& r, LanguageModelPromptMessage& out) {
  using M = LanguageModelPromptMessage;
  M m;
  // Member pointers in the order of kPromptMessageFields; read_members checks the count at compile
  // time.
  if (!read_members<kPromptMessage, &M::role, &M::content, &M::provider_options>(r, m))
    return false;
  out = std::move(m);
  return true;
}

Result<ModelPrompt> deserialize_model_prompt(const boost::json::value& value) {
  json::Reader r(value);
  ModelPrompt prompt;
  if (read_model_prompt(r, prompt)) return prompt;
  // On failure the reader's stored error is turned into the returned error.
  return core_error_from_json(r.take_error());
}

Result<LanguageModelPromptMessage> read_prompt_message(std::string_view text) {
  // Parses the whole text and reads it through the read overload for LanguageModelPromptMessage
  // above.
  return json::from_text<LanguageModelPromptMessage>(text);
}

}  // namespace welko::core
