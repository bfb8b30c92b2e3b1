#include "core/records/prompt_reader.hpp"

#include <boost/json/value.hpp>

#include "core/records/content_part_reader.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::Presence;
using json::StructDesc;

constexpr json::Variant kRoleVariants[] = {{"system"}, {"user"}, {"assistant"}, {"tool"}};
constexpr json::EnumDesc kRole{kRoleVariants};

constexpr Field kModelMessageFields[] = {{"role"}, {"content"}};
constexpr StructDesc kModelMessage{"struct ModelMessage", "struct ModelMessage with 2 elements",
                                   kModelMessageFields};

constexpr Field kPromptMessageFields[] = {
    {"role"}, {"content"}, {"provider_options", Presence::Optional}};
constexpr StructDesc kPromptMessage{"struct LanguageModelPromptMessage",
                                    "struct LanguageModelPromptMessage with 3 elements",
                                    kPromptMessageFields};

bool read_message_content(json::Reader& r, MessageContent& out) {
  using json::read;
  return json::read_untagged(r, "MessageContent",
                             {[&](json::Reader& a) {
                                std::string s;
                                if (!read(a, s)) return false;
                                out = std::move(s);
                                return true;
                              },
                              [&](json::Reader& a) {
                                std::vector<ContentPart> parts;
                                if (!read(a, parts)) return false;
                                out = std::move(parts);
                                return true;
                              }});
}

bool read_model_message(json::Reader& r, ModelMessage& out) {
  ModelMessage m;
  if (!json::read_struct(r, kModelMessage, [&](json::Reader& f, std::size_t i) {
        return i == 0 ? read(f, m.role) : read_message_content(f, m.content);
      })) {
    return false;
  }
  out = std::move(m);
  return true;
}

bool read_model_prompt(json::Reader& r, ModelPrompt& out) {
  using json::read;
  return json::read_untagged(r, "ModelPrompt",
                             {[&](json::Reader& a) {
                                std::string s;
                                if (!read(a, s)) return false;
                                out = std::move(s);
                                return true;
                              },
                              [&](json::Reader& a) {
                                std::vector<ModelMessage> messages;
                                if (!json::read_seq(a, [&](json::Reader& e) {
                                      return read_model_message(e, messages.emplace_back());
                                    })) {
                                  return false;
                                }
                                out = std::move(messages);
                                return true;
                              }});
}

}  // namespace

bool read(json::Reader& r, Role& out) {
  std::size_t variant = 0;
  if (!json::read_enum(r, kRole, variant)) return false;
  out = static_cast<Role>(variant);
  return true;
}

bool read(json::Reader& r, LanguageModelPromptMessage& out) {
  using json::read;
  LanguageModelPromptMessage m;
  if (!json::read_struct(r, kPromptMessage, [&](json::Reader& f, std::size_t i) {
        switch (i) {
          case 0:
            return read(f, m.role);
          case 1:
            return read(f, m.content);
          default:
            return read(f, m.provider_options);
        }
      })) {
    return false;
  }
  out = std::move(m);
  return true;
}

Result<ModelPrompt> deserialize_model_prompt(const boost::json::value& value) {
  json::Reader r(value);
  ModelPrompt prompt;
  if (read_model_prompt(r, prompt)) return prompt;
  return core_error_from_json(r.take_error());
}

Result<LanguageModelPromptMessage> read_prompt_message(std::string_view text) {
  return json::from_text<LanguageModelPromptMessage>(text);
}

}  // namespace welko::core
