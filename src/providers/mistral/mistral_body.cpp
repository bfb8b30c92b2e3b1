#include "providers/mistral/mistral_body.hpp"

#include <variant>

#include "core/json/json_writer.hpp"
#include "core/text/base64.hpp"
#include "providers/bearer_headers.hpp"
#include "providers/chat_message_parts.hpp"
#include "providers/openai/chat_messages.hpp"
#include "providers/openai/chat_tools.hpp"

namespace welko::providers::mistral {
namespace {

using core::ContentPart;
using core::JsonValue;

std::string compact(const JsonValue& v) { return core::json::value_to_string(v); }

// "data:{media};base64,{data}", built in place: inline files can be megabytes.
boost::json::string data_url(std::string_view media_type, const core::Bytes& bytes) {
  const std::string data = core::base64_encode(bytes);
  boost::json::string url;
  url.reserve(5 + media_type.size() + 8 + data.size());
  url.append("data:").append(media_type).append(";base64,").append(data);
  return url;
}

JsonValue convert_mistral_user_part(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> JsonValue {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ContentPart::Text>) {
          return boost::json::object{{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<T, ContentPart::Image>) {
          return boost::json::object{{"type", "image_url"},
                                     {"image_url", data_url(p.media_type, p.image)}};
        } else if constexpr (std::is_same_v<T, ContentPart::File>) {
          // Case-sensitive on purpose: the service names image types in lower case.
          const std::string_view top =
              std::string_view(p.media_type).substr(0, p.media_type.find('/'));
          const char* kind = top == "image" ? "image_url" : "document_url";
          return boost::json::object{{"type", kind}, {kind, data_url(p.media_type, p.data)}};
        } else if constexpr (std::is_same_v<T, ContentPart::ToolCall>) {
          boost::json::object item;
          item.reserve(3);
          item.emplace("type", "tool_call");
          item.emplace("id", p.tool_call_id);
          item.emplace("function",
                       boost::json::object{{"name", p.tool_name}, {"arguments", compact(p.input)}});
          return item;
        } else if constexpr (std::is_same_v<T, ContentPart::ToolResult>) {
          boost::json::object item;
          item.reserve(3);
          item.emplace("type", "tool_result");
          item.emplace("tool_call_id", p.tool_call_id);
          item.emplace("content", p.result);
          return item;
        } else {
          // File URLs, Base64 files, references and reasoning have no user item on this wire.
          return nullptr;
        }
      },
      part.value);
}

// The tools whose "function"."name" is `name`, in order; empty when none matches.
boost::json::array filter_mistral_tools_by_name(boost::json::array tools, std::string_view name) {
  boost::json::array named;
  for (JsonValue& t : tools) {
    const JsonValue* n = t.get_object().at("function").get_object().if_contains("name");
    if (n && n->is_string() && n->get_string() == name) named.emplace_back(std::move(t));
  }
  return named;
}

struct PreparedTools {
  std::optional<boost::json::array> tools;
  std::optional<JsonValue> tool_choice;
};

PreparedTools prepare_mistral_tools(const std::optional<std::vector<core::Tool>>& tools,
                                    const core::ToolChoice& choice) {
  PreparedTools out;
  if (!tools) return out;
  boost::json::array list;
  for (const core::Tool& tool : *tools) {
    // Provider tools have no form on this wire; they are dropped without a warning.
    if (const auto* f = std::get_if<core::FunctionTool>(&tool)) {
      list.emplace_back(openai::openai_function_tool_json(*f));
    }
  }
  if (list.empty()) return out;
  switch (choice.type) {
    case core::ToolChoice::Type::Auto:
      out.tool_choice = "auto";
      break;
    case core::ToolChoice::Type::None:
      out.tool_choice = "none";
      break;
    case core::ToolChoice::Type::Required:
      out.tool_choice = "any";
      break;
    case core::ToolChoice::Type::Tool:
      // The service has no "this tool" choice: "any" over a list holding only that tool.
      list = filter_mistral_tools_by_name(std::move(list), choice.tool_name);
      out.tool_choice = "any";
      break;
  }
  out.tools = std::move(list);
  return out;
}

boost::json::object json_response_format(const core::ResponseFormat::Json& format) {
  if (!format.schema) return boost::json::object{{"type", "json_object"}};
  boost::json::object schema;
  schema.reserve(4);
  schema.emplace("schema", *format.schema);
  schema.emplace("name", format.name ? *format.name : std::string("response"));
  if (format.description) schema.emplace("description", *format.description);
  schema.emplace("strict", false);
  return boost::json::object{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

}  // namespace

boost::json::array convert_mistral_messages(
    const std::vector<core::LanguageModelPromptMessage>& prompt) {
  boost::json::array out;
  out.reserve(prompt.size());
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    const core::LanguageModelPromptMessage& msg = prompt[i];
    switch (msg.role) {
      case core::Role::System:
        out.emplace_back(boost::json::object{
            {"role", "system"}, {"content", join_part_texts<ContentPart::Text>(msg.content)}});
        break;
      case core::Role::User: {
        boost::json::array items;
        items.reserve(msg.content.size());
        for (const ContentPart& p : msg.content) items.emplace_back(convert_mistral_user_part(p));
        out.emplace_back(boost::json::object{{"role", "user"}, {"content", std::move(items)}});
        break;
      }
      case core::Role::Assistant: {
        boost::json::object m;
        m.reserve(4);
        m.emplace("role", "assistant");
        m.emplace("content", join_part_texts<ContentPart::Text>(msg.content));
        boost::json::array calls = chat_tool_call_items(msg.content);
        if (!calls.empty()) m.emplace("tool_calls", std::move(calls));
        if (i + 1 == prompt.size()) m.emplace("prefix", true);
        out.emplace_back(std::move(m));
        break;
      }
      case core::Role::Tool:
        append_chat_tool_messages(msg.content, out);
        break;
    }
  }
  return out;
}

boost::json::object build_mistral_chat_body(std::string_view model_id,
                                            const core::CallOptions& options, bool stream) {
  boost::json::object body;
  body.reserve(13);
  body.emplace("model", model_id);
  body.emplace("messages", convert_mistral_messages(options.prompt));
  if (stream) body.emplace("stream", true);
  if (options.max_output_tokens) {
    body.emplace("max_tokens", static_cast<std::uint64_t>(*options.max_output_tokens));
  }
  if (options.temperature) body.emplace("temperature", *options.temperature);
  if (options.top_p) body.emplace("top_p", *options.top_p);
  if (options.stop_sequences) {
    boost::json::array stop;
    for (const std::string& s : *options.stop_sequences) stop.emplace_back(s);
    body.emplace("stop", std::move(stop));
  }
  if (options.seed) body.emplace("random_seed", *options.seed);
  if (options.frequency_penalty) body.emplace("frequency_penalty", *options.frequency_penalty);
  if (options.presence_penalty) body.emplace("presence_penalty", *options.presence_penalty);
  if (options.response_format) {
    if (const auto* json =
            std::get_if<core::ResponseFormat::Json>(&options.response_format->value)) {
      body.emplace("response_format", json_response_format(*json));
    }
  }
  PreparedTools tools = prepare_mistral_tools(options.tools, options.tool_choice);
  if (tools.tools) body.emplace("tools", std::move(*tools.tools));
  if (tools.tool_choice) body.emplace("tool_choice", std::move(*tools.tool_choice));
  return body;
}

openai::ChatHeaderMap mistral_request_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  return bearer_request_headers(api_key, call_headers);
}

}  // namespace welko::providers::mistral
