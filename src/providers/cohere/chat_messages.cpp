/*
 * Converts provider-neutral prompt messages into Cohere v2 chat messages plus a separate documents
 * array. A system message becomes one text message. A user message becomes plain text, or a
 * content array once it holds an image, and its non-image files become documents. An assistant
 * message becomes either joined text or a tool_calls list. Each tool result becomes its own "tool"
 * message. Every helper appends into one CohereMessages, so prompt order is kept.
 */
#include "providers/cohere/chat_messages.hpp"

#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"

namespace welko::providers::cohere {
namespace {

using core::ContentPart;
using core::JsonValue;

// Whether the media type's top-level type (before the first "/", else all of it) is exactly
// "image": "IMAGE/png" is not, and becomes a document.
bool is_image_media_type(std::string_view media_type) {
  return media_type.substr(0, media_type.find('/')) == "image";
}

boost::json::object image_item(std::string_view media_type, const core::Bytes& data) {
  // Example: media type "image/png" gives "data:image/png;base64," followed by the base64 text of
  // the bytes.
  std::string url = "data:";
  url += media_type;
  url += ";base64,";
  url += core::base64_encode(data);
  boost::json::object image_url;
  image_url.emplace("url", std::move(url));
  boost::json::object item;
  item.reserve(2);
  item.emplace("type", "image_url");
  item.emplace("image_url", std::move(image_url));
  return item;
}

boost::json::object message(std::string_view role, JsonValue content) {
  boost::json::object m;
  m.reserve(2);
  m.emplace("role", role);
  m.emplace("content", std::move(content));
  return m;
}

// The texts of a message's text parts, joined with nothing between them.
std::string joined_text(const std::vector<ContentPart>& parts) {
  std::string out;
  for (const ContentPart& part : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) out += t->text;
  }
  return out;
}

void convert_user(const std::vector<ContentPart>& parts, CohereMessages& out) {
  boost::json::array items;
  std::string text;  // the same texts, for the plain form
  bool has_image = false;
  for (const ContentPart& part : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) {
      // Empty texts are skipped in both forms, so they add neither an array item nor anything to
      // the plain text.
      if (t->text.empty()) continue;
      items.push_back(boost::json::object{{"type", "text"}, {"text", t->text}});
      text += t->text;
    } else if (const auto* i = std::get_if<ContentPart::Image>(&part.value)) {
      items.push_back(image_item(i->media_type, i->image));
      has_image = true;
    } else if (const auto* f = std::get_if<ContentPart::File>(&part.value)) {
      if (is_image_media_type(f->media_type)) {
        items.push_back(image_item(f->media_type, f->data));
        has_image = true;
        continue;
      }
      boost::json::object data;
      data.reserve(2);
      // Non-image file bytes are treated as text, and utf8_lossy yields a string even when they
      // are not valid UTF-8.
      data.emplace("text", core::utf8_lossy(std::string_view(
                               reinterpret_cast<const char*>(f->data.data()), f->data.size())));
      if (f->filename) data.emplace("title", *f->filename);
      out.documents.push_back(boost::json::object{{"data", std::move(data)}});
    }
  }
  // Only an image forces the array form. Without one the message is the concatenated text, which
  // is empty when the message held only files. Example: "Hi" and " there" give "Hi there"; add an
  // image and they give [text "Hi", image_url, text " there"].
  out.messages.push_back(has_image ? message("user", std::move(items))
                                   : message("user", JsonValue(std::move(text))));
}

void convert_assistant(const std::vector<ContentPart>& parts, CohereMessages& out) {
  boost::json::array calls;
  for (const ContentPart& part : parts) {
    if (const auto* c = std::get_if<ContentPart::ToolCall>(&part.value))
      calls.push_back(convert_cohere_tool_call(*c));
  }
  // Without tool calls the assistant's texts go out as one string. With any tool call the message
  // carries only tool_calls, and its text is dropped.
  if (calls.empty()) {
    out.messages.push_back(message("assistant", JsonValue(joined_text(parts))));
    return;
  }
  boost::json::object m;
  m.reserve(2);
  m.emplace("role", "assistant");
  m.emplace("tool_calls", std::move(calls));
  out.messages.push_back(std::move(m));
}

void convert_tool(const std::vector<ContentPart>& parts, CohereMessages& out) {
  for (const ContentPart& part : parts) {
    const auto* r = std::get_if<ContentPart::ToolResult>(&part.value);
    if (!r) continue;
    boost::json::object m;
    m.reserve(3);
    m.emplace("role", "tool");
    // A string result is sent as its raw text. Any other JSON value, such as {"a":1}, is sent as
    // its serialised JSON text.
    m.emplace("content", r->result.is_string() ? std::string(r->result.get_string())
                                               : core::json::value_to_string(r->result));
    m.emplace("tool_call_id", r->tool_call_id);
    out.messages.push_back(std::move(m));
  }
}

}  // namespace

boost::json::object convert_cohere_tool_call(const ContentPart::ToolCall& call) {
  boost::json::object function;
  function.reserve(2);
  function.emplace("name", call.tool_name);
  function.emplace("arguments", call.input.is_null() ? std::string("{}")
                                                     : core::json::value_to_string(call.input));
  boost::json::object out;
  out.reserve(3);
  out.emplace("id", call.tool_call_id);
  out.emplace("type", "function");
  out.emplace("function", std::move(function));
  return out;
}

CohereMessages convert_cohere_messages(
    const std::vector<core::LanguageModelPromptMessage>& prompt) {
  CohereMessages out;
  // One slot is reserved per prompt message; a tool message with several results can still grow
  // the array past it.
  out.messages.reserve(prompt.size());
  for (const core::LanguageModelPromptMessage& m : prompt) {
    switch (m.role) {
      case core::Role::System:
        out.messages.push_back(message("system", JsonValue(joined_text(m.content))));
        break;
      case core::Role::User:
        convert_user(m.content, out);
        break;
      case core::Role::Assistant:
        convert_assistant(m.content, out);
        break;
      case core::Role::Tool:
        convert_tool(m.content, out);
        break;
    }
  }
  return out;
}

}  // namespace welko::providers::cohere
