#include "providers/mistral/mistral_response.hpp"

#include "providers/openai/chat_messages.hpp"
#include "providers/openai/chat_response.hpp"
#include "providers/xai/xai_timestamp.hpp"

namespace welko::providers::mistral {
namespace {

using core::JsonValue;

// The joined texts of the text items of a list, as content_item_text finds them.
std::string joined_item_texts(const boost::json::array& items) {
  std::string out;
  for (const JsonValue& item : items) {
    if (auto text = openai::content_item_text(item)) out += *text;
  }
  return out;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> mistral_content_text(const std::optional<JsonValue>& content) {
  if (!content) return std::nullopt;
  if (content->is_string()) return non_empty(std::string(content->get_string()));
  if (content->is_array()) return non_empty(joined_item_texts(content->get_array()));
  return std::nullopt;
}

std::optional<std::string> mistral_content_reasoning(const std::optional<JsonValue>& content) {
  if (!content || !content->is_array()) return std::nullopt;
  std::string out;
  for (const JsonValue& item : content->get_array()) {
    if (!item.is_object()) continue;
    const boost::json::object& obj = item.get_object();
    const JsonValue* type = obj.if_contains("type");
    const JsonValue* thinking = obj.if_contains("thinking");
    if (type && type->is_string() && type->get_string() == "thinking" && thinking &&
        thinking->is_array()) {
      out += joined_item_texts(thinking->get_array());
    }
  }
  return non_empty(std::move(out));
}

core::FinishReason map_mistral_finish_reason(std::string_view raw) {
  using U = core::UnifiedFinishReason;
  U unified = U::Other;
  if (raw == "stop") {
    unified = U::Stop;
  } else if (raw == "length" || raw == "model_length") {
    unified = U::Length;
  } else if (raw == "tool_calls") {
    unified = U::ToolCalls;
  } else if (raw == "content_filter") {
    unified = U::ContentFilter;
  }
  return core::FinishReason{unified, std::string(raw)};
}

core::Usage convert_mistral_usage(const UsageResponse& usage) {
  std::uint32_t cached = 0;
  if (usage.num_cached_tokens) {
    cached = *usage.num_cached_tokens;
  } else if (usage.prompt_tokens_details && usage.prompt_tokens_details->cached_tokens) {
    cached = *usage.prompt_tokens_details->cached_tokens;
  } else if (usage.prompt_token_details && usage.prompt_token_details->cached_tokens) {
    cached = *usage.prompt_token_details->cached_tokens;
  }
  const std::uint32_t total = usage.prompt_tokens.value_or(0);
  core::Usage out;
  out.input_tokens.total = total;
  out.input_tokens.no_cache = cached > total ? 0 : total - cached;
  if (cached != 0) out.input_tokens.cache_read = cached;
  out.output_tokens.total = usage.completion_tokens.value_or(0);
  out.raw = write_mistral_usage(usage);
  return out;
}

core::Result<core::DoGenerateResult> map_mistral_chat_response(
    std::string_view body, JsonValue request_body, transport::HeaderMap response_headers) {
  auto reply = read_chat_completion_response(body);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->choices.empty()) {
    return core::CoreError::invalid_response_data("no choices in response");
  }
  Choice& choice = reply->choices.front();

  core::DoGenerateResult out;
  if (auto reasoning = mistral_content_reasoning(choice.message.content)) {
    out.content.emplace_back(core::LanguageModelContent::Reasoning{std::move(*reasoning), {}});
  }
  if (auto text = mistral_content_text(choice.message.content)) {
    out.content.emplace_back(core::LanguageModelContent::Text{std::move(*text), {}});
  }
  if (choice.message.tool_calls) {
    for (ToolCallResponse& call : *choice.message.tool_calls) {
      core::LanguageModelContent::ToolCall tc;
      tc.input = openai::openai_tool_input(call.function.arguments);
      tc.tool_call_id = std::move(call.id);
      tc.tool_name = std::move(call.function.name);
      out.content.emplace_back(std::move(tc));
    }
  }
  out.finish_reason = choice.finish_reason
                          ? map_mistral_finish_reason(*choice.finish_reason)
                          : core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  out.usage = convert_mistral_usage(reply->usage);
  out.response.id = std::move(reply->id);
  out.response.timestamp = xai::unix_seconds_to_rfc3339(reply->created);
  out.response.model_id = std::move(reply->model);
  out.request_body = std::move(request_body);
  out.response_headers = std::move(response_headers);
  return out;
}

}  // namespace welko::providers::mistral
