#include "providers/google/gemini_body.hpp"

#include "core/json/json_writer.hpp"
#include "providers/google/gemini_schema.hpp"
#include "providers/google/gemini_tools.hpp"

namespace welko::providers::google {
namespace {

using boost::json::array;
using boost::json::object;
using core::ContentPart;
using core::JsonValue;

// The string member `key` of the part's "google" provider options, when there is one.
const boost::json::string* google_option(const std::optional<JsonValue>& options,
                                         std::string_view key) {
  if (!options || !options->is_object()) return nullptr;
  const JsonValue* google = options->get_object().if_contains("google");
  if (!google || !google->is_object()) return nullptr;
  const JsonValue* v = google->get_object().if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

object inline_data(std::string_view media_type, const core::Bytes& bytes) {
  object data;
  data.emplace("mimeType", media_type);
  data.emplace("data", base64_encode(bytes.data(), bytes.size()));
  return object{{"inlineData", std::move(data)}};
}

void user_parts(const std::vector<ContentPart>& content, array& parts) {
  for (const ContentPart& part : content) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) {
      parts.push_back(object{{"text", t->text}});
    } else if (const auto* i = std::get_if<ContentPart::Image>(&part.value)) {
      parts.push_back(inline_data(i->media_type, i->image));
    } else if (const auto* f = std::get_if<ContentPart::File>(&part.value)) {
      parts.push_back(inline_data(f->media_type, f->data));
    } else if (const auto* b = std::get_if<ContentPart::FileBase64>(&part.value)) {
      // Already Base64: carried as inline data as given.
      object data;
      data.emplace("mimeType", b->media_type);
      data.emplace("data", b->data);
      parts.push_back(object{{"inlineData", std::move(data)}});
    }
    // Reasoning, tool calls and results, URLs and references: a user turn cannot carry them.
  }
}

void assistant_parts(const std::vector<ContentPart>& content, array& parts) {
  for (const ContentPart& part : content) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) {
      if (t->text.empty()) continue;
      object p{{"text", t->text}};
      if (const auto* s = google_option(t->provider_options, "thoughtSignature")) {
        p.emplace("thoughtSignature", *s);
      }
      parts.push_back(std::move(p));
    } else if (const auto* r = std::get_if<ContentPart::Reasoning>(&part.value)) {
      if (r->text.empty()) continue;
      object p{{"text", r->text}, {"thought", true}};
      if (r->signature) {
        p.emplace("thoughtSignature", *r->signature);
      } else if (const auto* s = google_option(r->provider_options, "thoughtSignature")) {
        p.emplace("thoughtSignature", *s);
      }
      parts.push_back(std::move(p));
    } else if (const auto* c = std::get_if<ContentPart::ToolCall>(&part.value)) {
      object call;
      if (!c->tool_call_id.empty()) call.emplace("id", c->tool_call_id);
      call.emplace("name", c->tool_name);
      call.emplace("args", c->input);
      object p{{"functionCall", std::move(call)}};
      if (c->thought_signature) p.emplace("thoughtSignature", *c->thought_signature);
      parts.push_back(std::move(p));
    } else if (const auto* res = std::get_if<ContentPart::ToolResult>(&part.value)) {
      const auto* id = google_option(res->provider_options, "serverToolCallId");
      const auto* type = google_option(res->provider_options, "serverToolType");
      if (!id || !type) continue;
      object response;
      response.emplace("toolType", *type);
      response.emplace("response", res->result);
      response.emplace("id", *id);
      parts.push_back(object{{"toolResponse", std::move(response)}});
    }
  }
}

void tool_parts(const std::vector<ContentPart>& content, array& parts) {
  for (const ContentPart& part : content) {
    const auto* res = std::get_if<ContentPart::ToolResult>(&part.value);
    if (!res) continue;
    std::string text = res->result.is_string() ? std::string(res->result.get_string())
                                               : core::json::value_to_string(res->result);
    const std::string& name =
        res->tool_name && !res->tool_name->empty() ? *res->tool_name : res->tool_call_id;
    object response;
    if (!res->tool_call_id.empty()) response.emplace("id", res->tool_call_id);
    response.emplace("name", name);
    response.emplace("response", object{{"name", name}, {"content", std::move(text)}});
    parts.push_back(object{{"functionResponse", std::move(response)}});
  }
}

object content(std::string_view role, array parts) {
  object c;
  c.emplace("role", role);
  c.emplace("parts", std::move(parts));
  return c;
}

}  // namespace

GeminiContents convert_gemini_contents(
    const std::vector<core::LanguageModelPromptMessage>& prompt) {
  GeminiContents out;
  array system_parts;
  bool leading = true;
  for (const core::LanguageModelPromptMessage& message : prompt) {
    array parts;
    switch (message.role) {
      case core::Role::System:
        // Only system messages before the first other message become the instruction.
        if (leading) {
          for (const ContentPart& part : message.content) {
            if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) {
              system_parts.push_back(object{{"text", t->text}});
            }
          }
        }
        continue;
      case core::Role::User:
        user_parts(message.content, parts);
        if (parts.empty()) parts.push_back(object{{"text", ""}});
        out.contents.push_back(content("user", std::move(parts)));
        break;
      case core::Role::Assistant:
        assistant_parts(message.content, parts);
        if (!parts.empty()) out.contents.push_back(content("model", std::move(parts)));
        break;
      case core::Role::Tool:
        tool_parts(message.content, parts);
        if (!parts.empty()) out.contents.push_back(content("user", std::move(parts)));
        break;
    }
    leading = false;
  }
  if (!system_parts.empty()) out.system_instruction = object{{"parts", std::move(system_parts)}};
  return out;
}

GeminiBody build_gemini_request_body(std::string_view model_id, const core::CallOptions& options) {
  GeminiContents contents = convert_gemini_contents(options.prompt);

  object config;
  if (options.max_output_tokens) {
    config.emplace("maxOutputTokens", static_cast<std::uint64_t>(*options.max_output_tokens));
  }
  if (options.temperature) config.emplace("temperature", *options.temperature);
  if (options.top_p) config.emplace("topP", *options.top_p);
  if (options.top_k) config.emplace("topK", *options.top_k);
  if (options.presence_penalty) config.emplace("presencePenalty", *options.presence_penalty);
  if (options.frequency_penalty) config.emplace("frequencyPenalty", *options.frequency_penalty);
  if (options.stop_sequences) {
    array stops;
    for (const std::string& s : *options.stop_sequences) stops.push_back(JsonValue(s));
    config.emplace("stopSequences", std::move(stops));
  }
  if (options.seed) config.emplace("seed", *options.seed);
  if (options.response_format) {
    if (const auto* json =
            std::get_if<core::ResponseFormat::Json>(&options.response_format->value)) {
      config.emplace("responseMimeType", "application/json");
      if (json->schema) {
        JsonValue schema = gemini_schema_from_json_schema(*json->schema, true);
        if (!schema.is_null()) config.emplace("responseSchema", std::move(schema));
      }
    }
  }

  GeminiBody out;
  out.body.emplace("contents", std::move(contents.contents));
  if (contents.system_instruction) {
    out.body.emplace("systemInstruction", std::move(*contents.system_instruction));
  }
  if (!config.empty()) out.body.emplace("generationConfig", std::move(config));

  PreparedGeminiTools tools = prepare_gemini_tools(options.tools, options.tool_choice, model_id);
  if (tools.tools) out.body.emplace("tools", std::move(*tools.tools));
  if (tools.tool_config) out.body.emplace("toolConfig", std::move(*tools.tool_config));
  out.warnings = std::move(tools.warnings);
  return out;
}

boost::json::object build_vertex_request_body(std::string_view model_id,
                                              const core::CallOptions& options) {
  return std::move(build_gemini_request_body(model_id, options).body);
}

}  // namespace welko::providers::google
