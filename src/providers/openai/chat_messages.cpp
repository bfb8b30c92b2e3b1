/*
 * Converts prompt messages into the JSON messages of a chat-completions body.
 * convert_openai_chat_messages handles each message by role. User content, and assistant content
 * without tool calls, go through content_value, which either joins the plain text or converts each
 * part with convert_openai_user_part. That function passes file-like parts to
 * convert_openai_file_part through a FilePartSource, and an error text from it becomes
 * InvalidArgument. Per-part options come from the "openai" section of a part's provider options;
 * they are the cache breakpoint and the image detail.
 */
#include "providers/openai/chat_messages.hpp"

#include "core/json/json_writer.hpp"
#include "core/text/base64.hpp"

namespace welko::providers::openai {

namespace {

using core::ContentPart;
using core::JsonValue;

// Member `key` of the "openai" section of a part's provider options, or null.
const JsonValue* openai_part_option(const std::optional<JsonValue>& provider_options,
                                    std::string_view key) {
  // Any mismatch in shape, such as no options, a non-object value or no "openai" object, gives
  // null rather than an error.
  if (!provider_options || !provider_options->is_object()) return nullptr;
  const JsonValue* section = provider_options->get_object().if_contains("openai");
  if (!section || !section->is_object()) return nullptr;
  return section->get_object().if_contains(key);
}

// The breakpoint value is copied exactly as given, whatever its JSON type.
void add_breakpoint(boost::json::object& item, const std::optional<JsonValue>& provider_options) {
  if (const JsonValue* b = prompt_cache_breakpoint_option(provider_options)) {
    item.emplace("prompt_cache_breakpoint", *b);
  }
}

boost::json::object text_item(const std::string& text,
                              const std::optional<JsonValue>& provider_options) {
  boost::json::object item;
  // The three slots are type, text and the optional breakpoint.
  item.reserve(3);
  item.emplace("type", "text");
  item.emplace("text", text);
  add_breakpoint(item, provider_options);
  return item;
}

std::string compact(const JsonValue& v) { return core::json::value_to_string(v); }

// substr clamps to the string's length, so a string shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "data:{media};base64,{data}" built in place: inline files can be megabytes, so the payload is
// copied once, straight into the JSON string.
boost::json::string data_url(std::string_view media_type, std::string_view base64_data) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  boost::json::string url;
  url.reserve(kScheme.size() + media_type.size() + kBase64.size() + base64_data.size());
  url.append(kScheme).append(media_type).append(kBase64).append(base64_data);
  return url;
}

// Content of a user message or of an assistant message without tool calls, over the parts that
// `select` keeps: the joined text when every kept part is plain text, else an array of items.
template <class Select>
core::Result<JsonValue> content_value(const std::vector<ContentPart>& parts, Select&& select) {
  // The first pass decides the form. Any kept part that is not text, or any text part carrying
  // provider options (even without a breakpoint), forces the array form. When no part is kept, the
  // result is the plain empty string.
  bool plain = true;
  for (const ContentPart& p : parts) {
    if (!select(p)) continue;
    const auto* t = std::get_if<ContentPart::Text>(&p.value);
    if (!t || t->provider_options) {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::string joined;
    for (const ContentPart& p : parts) {
      // std::get cannot throw here, because the first pass proved every kept part is Text. Texts
      // are joined with no separator: "a" and "b" give "ab".
      if (select(p)) joined += std::get<ContentPart::Text>(p.value).text;
    }
    return JsonValue(std::move(joined));
  }
  boost::json::array items;
  items.reserve(parts.size());
  // The index counts kept parts only. For example, with a reasoning part dropped before a PDF, the
  // PDF is still index 0 and is named "part-0.pdf".
  std::size_t index = 0;
  for (const ContentPart& p : parts) {
    if (!select(p)) continue;
    auto item = convert_openai_user_part(p, index++);
    if (!item.ok()) return std::move(item).error();
    items.push_back(std::move(*item));
  }
  return JsonValue(std::move(items));
}

template <class T>
std::string join_texts(const std::vector<ContentPart>& parts) {
  std::string out;
  for (const ContentPart& p : parts) {
    if (const auto* t = std::get_if<T>(&p.value)) out += t->text;
  }
  return out;
}

boost::json::object message(std::string_view role, JsonValue content) {
  boost::json::object m;
  // Four slots leave room for the tool_calls and reasoning members that the assistant branch may
  // add.
  m.reserve(4);
  m.emplace("role", role);
  m.emplace("content", std::move(content));
  return m;
}

}  // namespace

const JsonValue* prompt_cache_breakpoint_option(const std::optional<JsonValue>& provider_options) {
  return openai_part_option(provider_options, "promptCacheBreakpoint");
}

std::string resolve_image_media_type(std::string_view media_type, std::string_view data) {
  const bool wildcard =
      media_type == "image" || (starts_with(media_type, "image/") && media_type.ends_with("/*"));
  if (!wildcard) return std::string(media_type);
  // The prefixes are tried in order, and data matching none of them, including empty data, falls
  // back to image/png.
  if (starts_with(data, "iVBORw0KGgo")) return "image/png";
  if (starts_with(data, "/9j/")) return "image/jpeg";
  if (starts_with(data, "R0lGOD")) return "image/gif";
  if (starts_with(data, "UklGR")) return "image/webp";
  return "image/png";
}

std::variant<boost::json::object, std::string> convert_openai_file_part(
    std::string_view media_type, const FilePartSource& source,
    const std::optional<std::string>& filename, const std::optional<JsonValue>& provider_options,
    std::size_t index) {
  // A reference takes precedence over data, URL and media type, and only its "openai" member is
  // used. When that member is missing, the error lists the other member names: {"a":…,"b":…} gives
  // "a, b", and a non-object reference gives an empty list.
  if (source.reference) {
    const JsonValue& ref = *source.reference;
    const JsonValue* id = ref.is_object() ? ref.get_object().if_contains("openai") : nullptr;
    if (!id) {
      std::string names;
      if (ref.is_object()) {
        for (const auto& m : ref.get_object()) {
          if (!names.empty()) names += ", ";
          names += m.key();
        }
      }
      return "No provider reference found for provider 'openai'. Available providers: " + names;
    }
    boost::json::object file{
        {"file_id", id->is_string() ? std::string(id->get_string()) : compact(*id)}};
    boost::json::object item;
    item.emplace("type", "file");
    item.emplace("file", std::move(file));
    add_breakpoint(item, provider_options);
    return item;
  }

  // top is everything before the first '/', or the whole string when there is none, which lets a
  // bare "image" or "audio" match.
  const std::string_view top = media_type.substr(0, media_type.find('/'));
  if (top == "image") {
    boost::json::object image_url;
    if (source.url) {
      image_url.emplace("url", *source.url);
    } else {
      // Missing data gives an empty payload, for example "data:image/jpeg;base64," for media type
      // image/jpeg.
      const std::string_view data = source.data.value_or(std::string_view());
      image_url.emplace("url", data_url(resolve_image_media_type(media_type, data), data));
    }
    // The imageDetail value is copied as given, whatever its JSON type.
    if (const JsonValue* detail = openai_part_option(provider_options, "imageDetail")) {
      image_url.emplace("detail", *detail);
    }
    boost::json::object item;
    item.emplace("type", "image_url");
    item.emplace("image_url", std::move(image_url));
    add_breakpoint(item, provider_options);
    return item;
  }
  if (top == "audio") {
    // Returned strings are error texts; the caller turns them into InvalidArgument.
    if (source.url) return std::string("audio file parts with URLs");
    std::string_view format;
    // Only these three media types map to a format; any other, such as audio/ogg, is rejected.
    if (media_type == "audio/mpeg" || media_type == "audio/mp3") {
      format = "mp3";
    } else if (media_type == "audio/wav") {
      format = "wav";
    } else {
      return "audio content parts with media type " + std::string(media_type);
    }
    boost::json::object item;
    item.emplace("type", "input_audio");
    item.emplace("input_audio",
                 boost::json::object{{"data", source.data.value_or(std::string_view())},
                                     {"format", format}});
    add_breakpoint(item, provider_options);
    return item;
  }
  // A bare "application" with no subtype is rejected before the PDF check.
  if (media_type == "application") {
    return std::string("media type \"application\".*is not passed as inline bytes.*");
  }
  if (media_type == "application/pdf") {
    if (source.url) return std::string("PDF file parts with URLs");
    // Without a filename the PDF is named from its index, so index 2 gives "part-2.pdf".
    std::string name = filename ? *filename : "part-" + std::to_string(index) + ".pdf";
    boost::json::object file;
    file.emplace("filename", std::move(name));
    file.emplace("file_data",
                 data_url("application/pdf", source.data.value_or(std::string_view())));
    boost::json::object item;
    item.emplace("type", "file");
    item.emplace("file", std::move(file));
    add_breakpoint(item, provider_options);
    return item;
  }
  // Every other media type, such as text/plain, is rejected with this text.
  return "file part media type " + std::string(media_type);
}

core::Result<JsonValue> convert_openai_user_part(const ContentPart& part, std::size_t index) {
  // Turns the error-text alternative into InvalidArgument and wraps the object alternative as a
  // JSON value.
  auto file_item = [](std::variant<boost::json::object, std::string> r) -> core::Result<JsonValue> {
    if (auto* text = std::get_if<std::string>(&r))
      return core::CoreError::invalid_argument(std::move(*text));
    return JsonValue(std::move(std::get<boost::json::object>(r)));
  };
  return std::visit(
      [&](const auto& p) -> core::Result<JsonValue> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ContentPart::Text>) {
          return JsonValue(text_item(p.text, p.provider_options));
        } else if constexpr (std::is_same_v<T, ContentPart::Image>) {
          // The string_view in FilePartSource points into this local string, which lives until the
          // conversion returns and the item has copied the payload.
          std::string data = core::base64_encode(p.image);
          return file_item(convert_openai_file_part(p.media_type, {.data = data}, std::nullopt,
                                                    p.provider_options, index));
        } else if constexpr (std::is_same_v<T, ContentPart::File>) {
          std::string data = core::base64_encode(p.data);
          return file_item(convert_openai_file_part(p.media_type, {.data = data}, p.filename,
                                                    p.provider_options, index));
        } else if constexpr (std::is_same_v<T, ContentPart::FileBase64>) {
          return file_item(convert_openai_file_part(p.media_type, {.data = p.data}, p.filename,
                                                    p.provider_options, index));
        } else if constexpr (std::is_same_v<T, ContentPart::FileUrl>) {
          return file_item(convert_openai_file_part(p.media_type, {.url = p.url}, std::nullopt,
                                                    p.provider_options, index));
        } else if constexpr (std::is_same_v<T, ContentPart::FileReference>) {
          // The reference is borrowed from the part for the length of the call only.
          return file_item(convert_openai_file_part(p.media_type, {.reference = &p.reference},
                                                    p.filename, p.provider_options, index));
        } else if constexpr (std::is_same_v<T, ContentPart::ToolCall>) {
          // A tool call inside user content becomes a "tool_call" item holding the input
          // serialized as it is. This differs from openai_tool_call_json, which uses "function"
          // and sends "{}" for null input.
          boost::json::object item;
          item.emplace("type", "tool_call");
          item.emplace("id", p.tool_call_id);
          item.emplace("function",
                       boost::json::object{{"name", p.tool_name}, {"arguments", compact(p.input)}});
          return JsonValue(std::move(item));
        } else {
          // Reasoning never reaches here (callers filter it); a tool result stays a null element.
          return JsonValue(nullptr);
        }
      },
      part.value);
}

std::optional<boost::json::object> openai_tool_call_json(const ContentPart& part) {
  const auto* call = std::get_if<ContentPart::ToolCall>(&part.value);
  if (!call) return std::nullopt;
  boost::json::object out;
  out.reserve(3);
  out.emplace("type", "function");
  out.emplace("id", call->tool_call_id);
  out.emplace("function",
              boost::json::object{
                  {"name", call->tool_name},
                  {"arguments", call->input.is_null() ? std::string("{}") : compact(call->input)}});
  return out;
}

std::optional<boost::json::object> openai_tool_message(const ContentPart& part) {
  const auto* result = std::get_if<ContentPart::ToolResult>(&part.value);
  if (!result) return std::nullopt;
  boost::json::object out;
  out.reserve(3);
  out.emplace("role", "tool");
  // A string result is sent as it is; any other value is serialized, so 3 becomes "3" and null
  // becomes "null".
  out.emplace("content", result->result.is_string() ? std::string(result->result.get_string())
                                                    : compact(result->result));
  out.emplace("tool_call_id", result->tool_call_id);
  return out;
}

std::optional<std::string> json_text_part(const JsonValue& item) {
  if (!item.is_object()) return std::nullopt;
  const JsonValue* type = item.get_object().if_contains("type");
  const JsonValue* text = item.get_object().if_contains("text");
  // Both members must be strings and type must equal "text"; other members are ignored.
  if (!type || !type->is_string() || type->get_string() != "text" || !text || !text->is_string()) {
    return std::nullopt;
  }
  return std::string(text->get_string());
}

core::Result<boost::json::array> convert_openai_chat_messages(
    const std::vector<core::LanguageModelPromptMessage>& prompt, SystemMessageMode mode,
    std::string_view provider) {
  // Only an exact, case-sensitive match selects the groq shapes.
  const bool is_groq = provider == "groq";
  boost::json::array out;
  out.reserve(prompt.size());
  for (const core::LanguageModelPromptMessage& msg : prompt) {
    switch (msg.role) {
      case core::Role::System: {
        // Remove drops the whole message, whatever it contains.
        if (mode == SystemMessageMode::Remove) break;
        // A system message with no text part is still sent, with empty content.
        JsonValue content = "";
        // Only the first text part is used, because the loop breaks after it. When that part has a
        // breakpoint, the content becomes a one-item array so the breakpoint can ride along.
        for (const ContentPart& p : msg.content) {
          const auto* t = std::get_if<ContentPart::Text>(&p.value);
          if (!t) continue;
          if (prompt_cache_breakpoint_option(t->provider_options)) {
            content = boost::json::array{text_item(t->text, t->provider_options)};
          } else {
            content = t->text;
          }
          break;
        }
        out.emplace_back(message(mode == SystemMessageMode::Developer ? "developer" : "system",
                                 std::move(content)));
        break;
      }
      case core::Role::User: {
        // Reasoning is dropped from user content, but a tool result is kept and forces the array
        // form with a null element.
        auto content = content_value(msg.content, [](const ContentPart& p) {
          return !std::holds_alternative<ContentPart::Reasoning>(p.value);
        });
        if (!content.ok()) return std::move(content).error();
        out.emplace_back(message("user", std::move(*content)));
        break;
      }
      case core::Role::Assistant: {
        // Tool calls are collected from all parts in prompt order.
        boost::json::array calls;
        for (const ContentPart& p : msg.content) {
          if (auto c = openai_tool_call_json(p)) calls.emplace_back(std::move(*c));
        }
        std::string reasoning = join_texts<ContentPart::Reasoning>(msg.content);
        // For groq the content is always the joined text, even when empty, so non-text parts other
        // than tool calls are left out. Reasoning goes under "reasoning".
        if (is_groq) {
          boost::json::object m =
              message("assistant", JsonValue(join_texts<ContentPart::Text>(msg.content)));
          if (!reasoning.empty()) m.emplace("reasoning", std::move(reasoning));
          if (!calls.empty()) m.emplace("tool_calls", std::move(calls));
          out.emplace_back(std::move(m));
        } else if (!calls.empty()) {
          std::string text = join_texts<ContentPart::Text>(msg.content);
          boost::json::object m =
              message("assistant", text.empty() ? JsonValue(nullptr) : JsonValue(std::move(text)));
          m.emplace("tool_calls", std::move(calls));
          if (!reasoning.empty()) m.emplace("reasoning_content", std::move(reasoning));
          out.emplace_back(std::move(m));
        } else {
          // Without tool calls, reasoning and tool results are filtered out before the content is
          // built; file parts can still produce the array form.
          auto content = content_value(msg.content, [](const ContentPart& p) {
            return !std::holds_alternative<ContentPart::Reasoning>(p.value) &&
                   !std::holds_alternative<ContentPart::ToolResult>(p.value);
          });
          if (!content.ok()) return std::move(content).error();
          boost::json::object m = message("assistant", std::move(*content));
          if (!reasoning.empty()) m.emplace("reasoning_content", std::move(reasoning));
          out.emplace_back(std::move(m));
        }
        break;
      }
      case core::Role::Tool: {
        // Each tool result becomes its own message and every other part is skipped, so a tool
        // message with no results adds nothing.
        for (const ContentPart& p : msg.content) {
          if (auto m = openai_tool_message(p)) out.emplace_back(std::move(*m));
        }
        break;
      }
    }
  }
  // The output keeps the prompt's order; the only changes are removed system messages and tool
  // messages that expand or vanish.
  return out;
}

}  // namespace welko::providers::openai
