#include "providers/xai/xai_body.hpp"

#include <string>
#include <variant>

#include "core/json/json_writer.hpp"
#include "core/text/base64.hpp"
#include "providers/bearer_headers.hpp"
#include "providers/chat_message_parts.hpp"
#include "providers/openai/chat_messages.hpp"
#include "providers/openai/chat_tools.hpp"

namespace welko::providers::xai {
namespace {

using core::ContentPart;
using core::JsonValue;
using core::Warning;

std::string compact(const JsonValue& v) { return core::json::value_to_string(v); }

// A string value as its text, any other value as its compact JSON text.
std::string text_or_json(const JsonValue& v) {
  return v.is_string() ? std::string(v.get_string()) : compact(v);
}

// Member `key` of the "xai" section of a provider options object; a section that is not an object
// holds nothing.
const JsonValue* xai_section_member(const boost::json::object& options, std::string_view key) {
  const JsonValue* section = options.if_contains("xai");
  if (!section || !section->is_object()) return nullptr;
  return section->get_object().if_contains(key);
}

const JsonValue* xai_provider_option(const std::optional<core::ProviderOptionsMap>& options,
                                     std::string_view key) {
  return options ? xai_section_member(*options, key) : nullptr;
}

const JsonValue* xai_part_option(const std::optional<JsonValue>& options, std::string_view key) {
  if (!options || !options->is_object()) return nullptr;
  return xai_section_member(options->get_object(), key);
}

boost::json::object message(std::string_view role) {
  boost::json::object m;
  m.reserve(3);
  m.emplace("role", role);
  return m;
}

// An image item from Base64 data or a URL; only image media types can be sent.
core::Result<JsonValue> build_xai_image_part(std::string_view media_type,
                                             std::optional<std::string_view> base64_data,
                                             std::optional<std::string_view> url,
                                             const std::optional<JsonValue>& provider_options) {
  const std::string_view top = media_type.substr(0, media_type.find('/'));
  if (top != "image") {
    return core::CoreError::unsupported_functionality("file part media type " +
                                                      std::string(media_type));
  }
  boost::json::object inner;
  if (url) {
    inner.emplace("url", *url);
  } else {
    const std::string_view data = base64_data.value_or(std::string_view());
    std::string media = openai::resolve_image_media_type(media_type, data);
    boost::json::string data_url;
    data_url.reserve(5 + media.size() + 8 + data.size());
    data_url.append("data:").append(media).append(";base64,").append(data);
    inner.emplace("url", std::move(data_url));
  }
  if (const JsonValue* detail = xai_part_option(provider_options, "imageDetail")) {
    inner.emplace("detail", *detail);
  }
  return JsonValue(boost::json::object{{"type", "image_url"}, {"image_url", std::move(inner)}});
}

// The reference id for `provider`, or the message explaining which providers the reference has.
// The reference id for `provider`: a string entry as its text, any other value as its JSON text.
// InvalidArgument naming the providers the reference has when it has none for `provider`.
core::Result<std::string> xai_provider_reference(const JsonValue& reference,
                                                 std::string_view provider) {
  if (reference.is_object()) {
    if (const JsonValue* id = reference.get_object().if_contains(provider)) {
      return text_or_json(*id);
    }
  }
  std::string names;
  if (reference.is_object()) {
    for (const auto& m : reference.get_object()) {
      if (!names.empty()) names += ", ";
      names.append(m.key());
    }
  }
  return core::CoreError::invalid_argument("No provider reference found for provider '" +
                                           std::string(provider) +
                                           "'. Available providers: " + names);
}

core::Result<JsonValue> user_part(const ContentPart& part) {
  return std::visit(
      [&](const auto& p) -> core::Result<JsonValue> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ContentPart::Text>) {
          return JsonValue(boost::json::object{{"type", "text"}, {"text", p.text}});
        } else if constexpr (std::is_same_v<T, ContentPart::Image>) {
          std::string data = core::base64_encode(p.image);
          return build_xai_image_part(p.media_type, data, std::nullopt, p.provider_options);
        } else if constexpr (std::is_same_v<T, ContentPart::File>) {
          std::string data = core::base64_encode(p.data);
          return build_xai_image_part(p.media_type, data, std::nullopt, p.provider_options);
        } else if constexpr (std::is_same_v<T, ContentPart::FileBase64>) {
          return build_xai_image_part(p.media_type, p.data, std::nullopt, p.provider_options);
        } else if constexpr (std::is_same_v<T, ContentPart::FileUrl>) {
          return build_xai_image_part(p.media_type, std::nullopt, p.url, p.provider_options);
        } else if constexpr (std::is_same_v<T, ContentPart::FileReference>) {
          auto id = xai_provider_reference(p.reference, "xai");
          if (!id.ok()) return std::move(id).error();
          return JsonValue(boost::json::object{
              {"type", "file"}, {"file", boost::json::object{{"file_id", std::move(*id)}}}});
        } else {
          // Reasoning, tool calls and tool results have no place in a user message.
          return JsonValue(nullptr);
        }
      },
      part.value);
}

struct PreparedTools {
  std::optional<boost::json::array> tools;
  std::optional<JsonValue> tool_choice;
};

// A function tool as a chat tool with its schema stripped; a provider tool is refused with a
// warning and gives nothing.
std::optional<boost::json::object> convert_xai_tool(const core::Tool& tool,
                                                    std::vector<Warning>& warnings) {
  if (const auto* p = std::get_if<core::ProviderTool>(&tool)) {
    warnings.push_back(Warning::unsupported("provider-defined tool " + p->name));
    return std::nullopt;
  }
  boost::json::object t = openai::openai_function_tool_json(std::get<core::FunctionTool>(tool));
  JsonValue& parameters = t["function"].get_object()["parameters"];
  parameters = strip_false_additional_properties(parameters);
  return t;
}

PreparedTools prepare_xai_tools(const std::optional<std::vector<core::Tool>>& tools,
                                const core::ToolChoice& choice, std::vector<Warning>& warnings) {
  PreparedTools out;
  if (!tools || tools->empty()) return out;
  boost::json::array array;
  array.reserve(tools->size());
  for (const core::Tool& tool : *tools) {
    if (auto t = convert_xai_tool(tool, warnings)) array.emplace_back(std::move(*t));
  }
  if (array.empty()) return out;
  out.tools = std::move(array);
  out.tool_choice = openai::openai_tool_choice_json(choice);
  return out;
}

boost::json::object search_parameters(const JsonValue& value) {
  boost::json::object out;
  if (!value.is_object()) return out;
  const boost::json::object& in = value.get_object();
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"mode", "mode"},      {"returnCitations", "return_citations"},    {"fromDate", "from_date"},
      {"toDate", "to_date"}, {"maxSearchResults", "max_search_results"},
  };
  for (const auto& [from, to] : kCopied) {
    if (const JsonValue* v = in.if_contains(from)) out.emplace(to, *v);
  }
  if (const JsonValue* sources = in.if_contains("sources"); sources && sources->is_array()) {
    boost::json::array converted;
    converted.reserve(sources->get_array().size());
    for (const JsonValue& s : sources->get_array()) {
      converted.emplace_back(convert_xai_search_source(s));
    }
    out.emplace("sources", std::move(converted));
  }
  return out;
}

// The effort text to send, with the warning when the model refuses the call-level setting.
std::optional<std::string> reasoning_effort(std::string_view model_id,
                                            const core::CallOptions& options,
                                            std::vector<Warning>& warnings) {
  if (const JsonValue* e = xai_provider_option(options.provider_options, "reasoningEffort")) {
    return text_or_json(*e);
  }
  if (!options.reasoning || *options.reasoning == core::ReasoningEffort::ProviderDefault) {
    return std::nullopt;
  }
  const std::string_view word = core::fmt_reasoning_effort(*options.reasoning);
  if (!xai_reasoning_effort_supported(model_id)) {
    warnings.push_back(Warning::unsupported(
        "reasoning", "reasoning \"" + std::string(word) + "\" is not supported by this model."));
    return std::nullopt;
  }
  switch (*options.reasoning) {
    case core::ReasoningEffort::Minimal:
    case core::ReasoningEffort::Low:
      return "low";
    case core::ReasoningEffort::High:
    case core::ReasoningEffort::XHigh:
      return "high";
    default:
      return std::string(word);
  }
}

}  // namespace

bool xai_reasoning_effort_supported(std::string_view model_id) {
  constexpr std::string_view kBase = "grok-4.20-";
  if (!model_id.starts_with(kBase)) return true;
  std::string_view rest = model_id.substr(kBase.size());
  auto is_variant = [](std::string_view s) { return s == "reasoning" || s == "non-reasoning"; };
  if (is_variant(rest)) return false;
  if (rest.size() > 5 && rest[4] == '-') {
    for (std::size_t i = 0; i < 4; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return true;
    }
    return !is_variant(rest.substr(5));
  }
  return true;
}

JsonValue strip_false_additional_properties(const JsonValue& schema) {
  if (schema.is_object()) {
    boost::json::object out;
    out.reserve(schema.get_object().size());
    for (const auto& m : schema.get_object()) {
      if (m.key() == "additionalProperties" && m.value().is_bool() && !m.value().get_bool()) {
        continue;
      }
      out.emplace(m.key(), strip_false_additional_properties(m.value()));
    }
    return out;
  }
  if (schema.is_array()) {
    boost::json::array out;
    out.reserve(schema.get_array().size());
    for (const JsonValue& v : schema.get_array())
      out.emplace_back(strip_false_additional_properties(v));
    return out;
  }
  return schema;
}

JsonValue convert_xai_search_source(const JsonValue& source) {
  boost::json::object out;
  if (!source.is_object()) return out;
  const boost::json::object& in = source.get_object();
  const JsonValue* type = in.if_contains("type");
  if (!type) return out;
  out.emplace("type", *type);
  if (!type->is_string()) return out;
  using Map = std::pair<std::string_view, std::string_view>;
  static constexpr Map kWeb[] = {{"country", "country"},
                                 {"excludedWebsites", "excluded_websites"},
                                 {"allowedWebsites", "allowed_websites"},
                                 {"safeSearch", "safe_search"}};
  static constexpr Map kNews[] = {{"country", "country"},
                                  {"excludedWebsites", "excluded_websites"},
                                  {"safeSearch", "safe_search"}};
  static constexpr Map kRss[] = {{"links", "links"}};
  auto copy = [&](std::span<const Map> keys) {
    for (const auto& [from, to] : keys) {
      if (const JsonValue* v = in.if_contains(from)) out.emplace(to, *v);
    }
  };
  const std::string_view t = type->get_string();
  if (t == "web") {
    copy(kWeb);
  } else if (t == "news") {
    copy(kNews);
  } else if (t == "rss") {
    copy(kRss);
  } else if (t == "x") {
    if (const JsonValue* v = in.if_contains("excludedXHandles"))
      out.emplace("excluded_x_handles", *v);
    if (const JsonValue* v = in.if_contains("includedXHandles")) {
      out.emplace("included_x_handles", *v);
    } else if (const JsonValue* h = in.if_contains("xHandles")) {
      out.emplace("included_x_handles", *h);
    }
    if (const JsonValue* v = in.if_contains("postFavoriteCount"))
      out.emplace("post_favorite_count", *v);
    if (const JsonValue* v = in.if_contains("postViewCount")) out.emplace("post_view_count", *v);
  }
  return out;
}

core::Result<boost::json::array> convert_xai_messages(
    const std::vector<core::LanguageModelPromptMessage>& prompt) {
  boost::json::array out;
  out.reserve(prompt.size());
  for (const core::LanguageModelPromptMessage& msg : prompt) {
    switch (msg.role) {
      case core::Role::System: {
        boost::json::object m = message("system");
        m.emplace("content", join_part_texts<ContentPart::Text>(msg.content));
        out.emplace_back(std::move(m));
        break;
      }
      case core::Role::User: {
        boost::json::object m = message("user");
        const ContentPart::Text* only = msg.content.size() == 1
                                            ? std::get_if<ContentPart::Text>(&msg.content[0].value)
                                            : nullptr;
        if (only) {
          m.emplace("content", only->text);
        } else {
          boost::json::array items;
          items.reserve(msg.content.size());
          for (const ContentPart& p : msg.content) {
            auto item = user_part(p);
            if (!item.ok()) return std::move(item).error();
            items.emplace_back(std::move(*item));
          }
          m.emplace("content", std::move(items));
        }
        out.emplace_back(std::move(m));
        break;
      }
      case core::Role::Assistant: {
        boost::json::object m = message("assistant");
        m.emplace("content", join_part_texts<ContentPart::Text>(msg.content));
        boost::json::array calls = chat_tool_call_items(msg.content);
        if (!calls.empty()) m.emplace("tool_calls", std::move(calls));
        out.emplace_back(std::move(m));
        break;
      }
      case core::Role::Tool: {
        append_chat_tool_messages(msg.content, out);
        break;
      }
    }
  }
  return out;
}

core::Result<XaiChatBody> build_xai_chat_body(std::string_view model_id,
                                              const core::CallOptions& options, bool stream) {
  XaiChatBody out;
  std::vector<Warning>& warnings = out.warnings;
  if (options.top_k) warnings.push_back(Warning::unsupported("topK"));
  if (options.frequency_penalty) warnings.push_back(Warning::unsupported("frequencyPenalty"));
  if (options.presence_penalty) warnings.push_back(Warning::unsupported("presencePenalty"));
  if (options.stop_sequences) warnings.push_back(Warning::unsupported("stopSequences"));

  auto messages = convert_xai_messages(options.prompt);
  if (!messages.ok()) return std::move(messages).error();
  PreparedTools tools = prepare_xai_tools(options.tools, options.tool_choice, warnings);
  std::optional<std::string> effort = reasoning_effort(model_id, options, warnings);

  auto option = [&](std::string_view key) {
    return xai_provider_option(options.provider_options, key);
  };
  boost::json::object& body = out.body;
  body.reserve(16);
  body.emplace("model", model_id);
  body.emplace("messages", std::move(*messages));
  if (stream) {
    body.emplace("stream", true);
    body.emplace("stream_options", boost::json::object{{"include_usage", true}});
  }
  if (options.max_output_tokens) {
    body.emplace("max_completion_tokens", static_cast<std::uint64_t>(*options.max_output_tokens));
  }
  if (options.temperature) body.emplace("temperature", *options.temperature);
  if (options.top_p) body.emplace("top_p", *options.top_p);
  if (options.seed) body.emplace("seed", *options.seed);
  const JsonValue* logprobs = option("logprobs");
  const JsonValue* top_logprobs = option("topLogprobs");
  if ((logprobs && logprobs->is_bool() && logprobs->get_bool()) || top_logprobs) {
    body.emplace("logprobs", true);
  }
  if (top_logprobs) body.emplace("top_logprobs", *top_logprobs);
  if (effort) body.emplace("reasoning_effort", std::move(*effort));
  if (const JsonValue* p = option("parallel_function_calling")) {
    body.emplace("parallel_function_calling", *p);
  }
  if (options.response_format) {
    if (const auto* json =
            std::get_if<core::ResponseFormat::Json>(&options.response_format->value)) {
      if (json->schema) {
        boost::json::object schema;
        schema.reserve(3);
        schema.emplace("schema", *json->schema);
        schema.emplace("name", json->name ? *json->name : std::string("response"));
        schema.emplace("strict", true);
        body.emplace("response_format", boost::json::object{{"type", "json_schema"},
                                                            {"json_schema", std::move(schema)}});
      } else {
        body.emplace("response_format", boost::json::object{{"type", "json_object"}});
      }
    }
  }
  if (const JsonValue* search = option("searchParameters")) {
    body.emplace("search_parameters", search_parameters(*search));
  }
  if (tools.tools) body.emplace("tools", std::move(*tools.tools));
  if (tools.tool_choice) body.emplace("tool_choice", std::move(*tools.tool_choice));
  return out;
}

openai::ChatHeaderMap xai_auth_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  return bearer_request_headers(api_key, call_headers);
}

transport::HeaderList xai_request_headers(openai::ChatHeaderMap headers) {
  return openai::json_content_type_header(std::move(headers));
}

}  // namespace welko::providers::xai
