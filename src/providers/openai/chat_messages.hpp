#pragma once
// Prompt messages to the "messages" array of a chat-completions body. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/content_part.hpp"
#include "core/records/prompt.hpp"
#include "core/result.hpp"

namespace welko::providers::openai {

// How system messages are sent: as "system", as "developer" (reasoning models), or not at all.
enum class SystemMessageMode { System, Developer, Remove };

// One chat message per prompt message (one per tool result for tool messages, none for a removed
// system message). Only the exact provider name "groq" changes the output. Errors: InvalidArgument
// for a content part the chat format cannot carry (the first such part ends the conversion).
[[nodiscard]] core::Result<boost::json::array> convert_openai_chat_messages(
    const std::vector<core::LanguageModelPromptMessage>& prompt, SystemMessageMode mode,
    std::string_view provider);

// One item of an array-form "content"; `index` is the part's position among the converted parts
// of its message (it names PDFs without a filename). A tool result becomes JSON null.
// Errors: InvalidArgument with the text of convert_openai_file_part.
[[nodiscard]] core::Result<core::JsonValue> convert_openai_user_part(const core::ContentPart& part,
                                                                     std::size_t index);

// The source of a file-like part: Base64 data, a URL or a provider file reference.
struct FilePartSource {
  std::optional<std::string_view> data = std::nullopt;
  std::optional<std::string_view> url = std::nullopt;
  const core::JsonValue* reference = nullptr;
};

// The content item for a file-like part, or the error text when the chat format cannot carry it.
std::variant<boost::json::object, std::string> convert_openai_file_part(
    std::string_view media_type, const FilePartSource& source,
    const std::optional<std::string>& filename,
    const std::optional<core::JsonValue>& provider_options, std::size_t index);

// "image" and "image/*" are sniffed from the Base64 data (PNG, JPEG, GIF, WebP; PNG otherwise);
// any other media type is returned unchanged.
std::string resolve_image_media_type(std::string_view media_type, std::string_view base64_data);

// The part's provider_options "openai"."promptCacheBreakpoint", or null. Borrowed.
const core::JsonValue* prompt_cache_breakpoint_option(
    const std::optional<core::JsonValue>& provider_options);

// The assistant "tool_calls" element of a tool-call part; empty for any other part.
std::optional<boost::json::object> openai_tool_call_json(const core::ContentPart& part);

// {"role":"tool","content":...,"tool_call_id":...} of a tool-result part; empty otherwise.
std::optional<boost::json::object> openai_tool_message(const core::ContentPart& part);

// The text of an already converted {"type":"text","text":"..."} item; empty for anything else.
std::optional<std::string> json_text_part(const core::JsonValue& item);
// The name the Mistral and Cohere converters know it by.
inline std::optional<std::string> content_item_text(const core::JsonValue& item) {
  return json_text_part(item);
}

}  // namespace welko::providers::openai
