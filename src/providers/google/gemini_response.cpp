#include "providers/google/gemini_response.hpp"

#include <limits>

namespace welko::providers::google {
namespace {

using boost::json::object;
using core::JsonValue;
using core::LanguageModelContent;

std::string text_or_empty(const boost::json::string* s) {
  return s ? std::string(*s) : std::string();
}

std::optional<std::string> opt_text(const boost::json::string* s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The "args" member moved out of `call`, or an empty object.
JsonValue take_args(JsonValue* call) {
  if (call && call->is_object()) {
    if (JsonValue* a = call->get_object().if_contains("args")) return std::move(*a);
  }
  return object{};
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

bool starts_with_http(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

LanguageModelContent::ToolCall function_call_item(const JsonValue& part, JsonValue* call) {
  LanguageModelContent::ToolCall tc;
  if (call) {
    tc.tool_call_id = text_or_empty(string_member(*call, "id"));
    tc.tool_name = text_or_empty(string_member(*call, "name"));
  }
  tc.input = take_args(call);
  tc.thought_signature = opt_text(string_member(part, "thoughtSignature"));
  return tc;
}

// Room for one item per part plus one per grounding chunk, so the sources appended last do not
// move every item made before them.
std::size_t expected_items(const Candidate& candidate) {
  std::size_t n =
      candidate.content && candidate.content->parts ? candidate.content->parts->size() : 0;
  if (candidate.grounding_metadata) {
    const JsonValue* chunks = member(*candidate.grounding_metadata, "groundingChunks");
    if (chunks && chunks->is_array()) n += chunks->get_array().size();
  }
  return n;
}

JsonValue* mutable_member(JsonValue& part, std::string_view key) {
  return part.is_object() ? part.get_object().if_contains(key) : nullptr;
}

void append_sources(const Candidate& candidate, std::vector<LanguageModelContent>& content) {
  std::uint64_t counter = 0;
  const JsonValue* grounding =
      candidate.grounding_metadata ? &*candidate.grounding_metadata : nullptr;
  for (auto& s : gemini_grounding_sources(grounding, counter)) content.emplace_back(std::move(s));
}

}  // namespace

std::optional<LanguageModelContent::File> inline_data_file(const JsonValue& inline_data,
                                                           std::optional<JsonValue> metadata) {
  const boost::json::string* bytes = string_member(inline_data, "data");
  const boost::json::string* mime = string_member(inline_data, "mimeType");
  if (!bytes || !mime) return std::nullopt;
  LanguageModelContent::File file;
  file.data = core::FileData::Data{std::string(*bytes)};
  file.media_type = std::string(*mime);
  file.provider_metadata = std::move(metadata);
  return file;
}

std::optional<JsonValue> signature_metadata(std::string_view metadata_key, const JsonValue& part) {
  const boost::json::string* s = string_member(part, "thoughtSignature");
  if (!s) return std::nullopt;
  object inner{{"thoughtSignature", *s}};
  object outer;
  outer.emplace(metadata_key, std::move(inner));
  return JsonValue(std::move(outer));
}

JsonValue server_tool_metadata(std::string_view metadata_key, std::string_view id,
                               std::string_view type, const JsonValue& part) {
  object inner;
  inner.emplace("serverToolCallId", id);
  inner.emplace("serverToolType", type);
  if (const boost::json::string* s = string_member(part, "thoughtSignature")) {
    inner.emplace("thoughtSignature", *s);
  }
  object outer;
  outer.emplace(metadata_key, std::move(inner));
  return outer;
}

JsonValue code_execution_result(const JsonValue& result) {
  object o;
  const JsonValue* outcome = member(result, "outcome");
  o.emplace("outcome", outcome ? *outcome : JsonValue(nullptr));
  o.emplace("output", text_or_empty(string_member(result, "output")));
  return o;
}

CandidateConversion convert_gemini_candidate_content(Candidate candidate, std::string_view key) {
  CandidateConversion out;
  std::vector<LanguageModelContent>& content = out.content;
  std::optional<std::string> pending_code;
  std::optional<std::string> pending_server;
  if (candidate.content && candidate.content->parts) {
    content.reserve(expected_items(candidate));
    for (JsonValue& part : *candidate.content->parts) {
      std::optional<JsonValue> signature = signature_metadata(key, part);
      const boost::json::string* text = string_member(part, "text");
      if (JsonValue* code = mutable_member(part, "executableCode")) {
        const boost::json::string* source = string_member(*code, "code");
        if (source && !source->empty()) {
          std::string id = "call-" + std::to_string(content.size());
          pending_code = id;
          LanguageModelContent::ToolCall tc;
          tc.tool_call_id = std::move(id);
          tc.tool_name = "code_execution";
          tc.input = std::move(*code);
          content.emplace_back(std::move(tc));
        }
      } else if (const JsonValue* result = member(part, "codeExecutionResult")) {
        if (pending_code) {
          LanguageModelContent::ToolResult tr;
          tr.tool_call_id = std::move(*pending_code);
          tr.tool_name = "code_execution";
          tr.result = code_execution_result(*result);
          content.emplace_back(std::move(tr));
          pending_code.reset();
        }
      } else if (text) {
        if (!text->empty()) {
          const JsonValue* thought = member(part, "thought");
          if (thought && thought->is_bool() && thought->get_bool()) {
            content.emplace_back(
                LanguageModelContent::Reasoning{std::string(*text), std::move(signature)});
          } else {
            content.emplace_back(
                LanguageModelContent::Text{std::string(*text), std::move(signature)});
          }
        } else if (!content.empty() && signature) {
          // An empty text carrying a signature signs the item before it.
          content.back().provider_metadata() = std::move(signature);
        }
      } else if (JsonValue* call = mutable_member(part, "functionCall")) {
        LanguageModelContent::ToolCall tc = function_call_item(part, call);
        tc.provider_metadata = std::move(signature);
        content.emplace_back(std::move(tc));
        out.has_function_call = true;
      } else if (const JsonValue* data = member(part, "inlineData")) {
        if (auto file = inline_data_file(*data, std::move(signature))) {
          content.emplace_back(std::move(*file));
        }
      } else if (JsonValue* tool = mutable_member(part, "toolCall")) {
        std::string type = text_or_empty(string_member(*tool, "toolType"));
        std::string id = text_or_empty(string_member(*tool, "id"));
        LanguageModelContent::ToolCall tc;
        tc.tool_call_id = id;
        tc.tool_name = "server:" + type;
        tc.input = take_args(tool);
        tc.thought_signature = opt_text(string_member(part, "thoughtSignature"));
        tc.provider_metadata = server_tool_metadata(key, id, type, part);
        content.emplace_back(std::move(tc));
        pending_server = std::move(id);
      } else if (JsonValue* response = mutable_member(part, "toolResponse")) {
        std::string type = text_or_empty(string_member(*response, "toolType"));
        std::string id = pending_server ? std::move(*pending_server)
                                        : text_or_empty(string_member(*response, "id"));
        pending_server.reset();
        LanguageModelContent::ToolResult tr;
        tr.tool_call_id = id;
        tr.tool_name = "server:" + type;
        JsonValue* body = mutable_member(*response, "response");
        tr.result = body ? std::move(*body) : JsonValue(object{});
        tr.provider_metadata = server_tool_metadata(key, id, type, part);
        content.emplace_back(std::move(tr));
      }
    }
  }
  append_sources(candidate, content);
  return out;
}

CandidateConversion convert_vertex_candidate_content(Candidate candidate) {
  CandidateConversion out;
  if (candidate.content && candidate.content->parts) {
    out.content.reserve(expected_items(candidate));
    for (JsonValue& part : *candidate.content->parts) {
      if (const boost::json::string* text = string_member(part, "text")) {
        if (!text->empty()) {
          out.content.emplace_back(LanguageModelContent::Text{std::string(*text), std::nullopt});
        }
      } else if (JsonValue* call = mutable_member(part, "functionCall")) {
        out.content.emplace_back(function_call_item(part, call));
        out.has_function_call = true;
      } else if (const JsonValue* data = member(part, "inlineData")) {
        if (auto file = inline_data_file(*data, std::nullopt)) {
          out.content.emplace_back(std::move(*file));
        }
      }
    }
  }
  append_sources(candidate, out.content);
  return out;
}

std::vector<LanguageModelContent::Source> gemini_grounding_sources(const JsonValue* grounding,
                                                                   std::uint64_t& counter) {
  std::vector<LanguageModelContent::Source> out;
  if (!grounding) return out;
  const JsonValue* chunks = member(*grounding, "groundingChunks");
  if (!chunks || !chunks->is_array()) return out;
  auto emit = [&](std::string type, std::optional<std::string> url,
                  std::optional<std::string> title) {
    LanguageModelContent::Source s;
    s.id = std::to_string(counter++);
    s.source_type = std::move(type);
    s.url = std::move(url);
    s.title = std::move(title);
    out.push_back(std::move(s));
  };
  for (const JsonValue& chunk : chunks->get_array()) {
    if (const JsonValue* web = member(chunk, "web")) {
      emit("url", opt_text(string_member(*web, "uri")), opt_text(string_member(*web, "title")));
    } else if (const JsonValue* image = member(chunk, "image")) {
      emit("url", opt_text(string_member(*image, "sourceUri")),
           opt_text(string_member(*image, "title")));
    } else if (const JsonValue* ctx = member(chunk, "retrievedContext")) {
      const boost::json::string* uri = string_member(*ctx, "uri");
      const boost::json::string* title = string_member(*ctx, "title");
      if (uri && starts_with_http(*uri)) {
        emit("url", std::string(*uri), opt_text(title));
      } else if (uri || string_member(*ctx, "fileSearchStore")) {
        emit("document", std::nullopt, title ? std::string(*title) : "Unknown Document");
      }
    } else if (const JsonValue* maps = member(chunk, "maps")) {
      if (const boost::json::string* uri = string_member(*maps, "uri")) {
        emit("url", std::string(*uri), opt_text(string_member(*maps, "title")));
      }
    }
  }
  return out;
}

core::FinishReason map_gemini_finish_reason(std::string_view raw, bool has_function_call) {
  using U = core::UnifiedFinishReason;
  U unified = U::Other;
  if (raw == "STOP") {
    unified = has_function_call ? U::ToolCalls : U::Stop;
  } else if (raw == "MAX_TOKENS") {
    unified = U::Length;
  } else if (raw == "SAFETY" || raw == "RECITATION" || raw == "SPII" || raw == "BLOCKLIST" ||
             raw == "PROHIBITED_CONTENT" || raw == "IMAGE_SAFETY") {
    unified = U::ContentFilter;
  } else if (raw == "MALFORMED_FUNCTION_CALL") {
    unified = U::Error;
  }
  return core::FinishReason{unified, std::string(raw)};
}

core::Usage convert_gemini_usage(const GoogleUsageMetadata& usage) {
  const std::uint32_t prompt = usage.prompt_token_count.value_or(0);
  const std::uint32_t cached = usage.cached_content_token_count.value_or(0);
  core::Usage out;
  out.input_tokens.total = prompt;
  out.input_tokens.no_cache = prompt > cached ? prompt - cached : 0;
  out.input_tokens.cache_read = cached;
  out.output_tokens.total = saturating_add(usage.candidates_token_count.value_or(0),
                                           usage.thoughts_token_count.value_or(0));
  out.raw = gemini_usage_metadata_to_value(usage);
  return out;
}

std::optional<std::string> tool_call_id_or_json_id(std::optional<std::string> given,
                                                   const JsonValue& object) {
  if (given) return given;
  return opt_text(string_member(object, "id"));
}

std::optional<std::string> clone_optional_str(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

boost::json::object gemini_response_metadata(std::string_view key,
                                             const GenerateContentResponse& response,
                                             const Candidate& candidate) {
  object inner;
  inner.reserve(6);
  inner.emplace("promptFeedback", response.prompt_feedback ? *response.prompt_feedback : nullptr);
  inner.emplace("groundingMetadata",
                candidate.grounding_metadata ? *candidate.grounding_metadata : nullptr);
  inner.emplace("urlContextMetadata",
                candidate.url_context_metadata ? *candidate.url_context_metadata : nullptr);
  if (candidate.safety_ratings) {
    inner.emplace("safetyRatings", boost::json::array(candidate.safety_ratings->begin(),
                                                      candidate.safety_ratings->end()));
  } else {
    inner.emplace("safetyRatings", nullptr);
  }
  inner.emplace("usageMetadata", response.usage_metadata
                                     ? gemini_usage_metadata_to_value(*response.usage_metadata)
                                     : JsonValue(nullptr));
  inner.emplace("finishMessage",
                candidate.finish_message ? JsonValue(*candidate.finish_message) : nullptr);
  object outer;
  outer.emplace(key, std::move(inner));
  return outer;
}

}  // namespace welko::providers::google
