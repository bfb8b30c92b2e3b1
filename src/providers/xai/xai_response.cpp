/*
 * Turns xAI chat-completions replies into the core's results: finish reasons, token usage, error
 * replies, provider metadata and the whole generate result. map_xai_chat_response parses the body,
 * turns a string "error" into an ApiCall error, reads the reply and takes its first choice. It
 * then appends content in a fixed order: text, refusal, reasoning, tool calls, then one url source
 * per citation. The stream call also uses xai_error_reply. Source ids come from one atomic counter
 * shared by the whole process.
 */
#include "providers/xai/xai_response.hpp"

#include <atomic>
#include <limits>

#include "core/json/json_reader.hpp"
#include "core/text/utf8.hpp"
#include "providers/openai/chat_response.hpp"
#include "providers/xai/xai_timestamp.hpp"

namespace welko::providers::xai {
namespace {

using core::JsonValue;

// The one counter every xAI source id comes from: ids stay unique across the generate and the
// stream operation and across threads.
std::atomic<std::uint64_t> xai_source_counter{0};

// Unsigned addition wraps, so a wrapped sum is smaller than a: a=4294967290, b=10 gives 4, which
// is less than a, so the maximum is returned.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

}  // namespace

// Any other value, the empty string included, maps to Other; the raw string is kept in every case.
core::FinishReason map_xai_finish_reason(std::string_view raw) {
  using U = core::UnifiedFinishReason;
  U unified = U::Other;
  if (raw == "stop") {
    unified = U::Stop;
  } else if (raw == "length") {
    unified = U::Length;
  } else if (raw == "tool_calls" || raw == "function_call") {
    unified = U::ToolCalls;
  } else if (raw == "content_filter") {
    unified = U::ContentFilter;
  }
  return core::FinishReason{unified, std::string(raw)};
}

// Missing counts are taken as 0. With p=100 and k=30, input total is 100, no_cache 70 and
// cache_read 30. With p=10 and k=30, the cached tokens are added on top: total 40 and no_cache 10.
// Output total is completion plus reasoning: c=50 and r=20 give 70.
core::Usage convert_xai_usage(const XaiUsageResponse& usage) {
  const std::uint32_t p = usage.prompt_tokens.value_or(0);
  const std::uint32_t c = usage.completion_tokens.value_or(0);
  const std::uint32_t k =
      usage.prompt_tokens_details ? usage.prompt_tokens_details->cached_tokens.value_or(0) : 0;
  const std::uint32_t r = usage.completion_tokens_details
                              ? usage.completion_tokens_details->reasoning_tokens.value_or(0)
                              : 0;
  core::Usage out;
  out.input_tokens.total = k > p ? saturating_add(p, k) : p;
  out.input_tokens.no_cache = k > p ? p : p - k;
  out.input_tokens.cache_read = k;
  out.output_tokens.total = saturating_add(c, r);
  out.output_tokens.text = c;
  out.output_tokens.reasoning = r;
  out.raw = write_xai_usage(usage);
  return out;
}

// Sets every count to 0, including cache_write, which convert_xai_usage leaves unset; raw is left
// empty.
core::Usage xai_zero_usage() {
  core::Usage out;
  out.input_tokens.total = 0;
  out.input_tokens.no_cache = 0;
  out.input_tokens.cache_read = 0;
  out.input_tokens.cache_write = 0;
  out.output_tokens.total = 0;
  out.output_tokens.text = 0;
  out.output_tokens.reasoning = 0;
  return out;
}

std::string next_xai_source_id() {
  // Relaxed ordering is enough because only uniqueness matters; ids run "xai-source-0",
  // "xai-source-1" and on.
  return "xai-source-" + std::to_string(xai_source_counter.fetch_add(1, std::memory_order_relaxed));
}

core::Result<XaiChoice> require_choice(std::optional<XaiChoice> choice) {
  if (!choice) return core::CoreError::invalid_response_data("no choices in response");
  return std::move(*choice);
}

// True only when the request's last message is an assistant message whose string content equals
// text exactly; anything else, including array content, is not an echo.
bool is_xai_assistant_echo(const JsonValue* request_messages, std::string_view text) {
  if (!request_messages || !request_messages->is_array()) return false;
  const boost::json::array& messages = request_messages->get_array();
  if (messages.empty() || !messages.back().is_object()) return false;
  const boost::json::object& last = messages.back().get_object();
  const JsonValue* role = last.if_contains("role");
  const JsonValue* content = last.if_contains("content");
  return role && role->is_string() && role->get_string() == "assistant" && content &&
         content->is_string() && std::string_view(content->get_string()) == text;
}

// Only a string "error" member counts; an object-valued error yields nullopt here. "code" is
// copied only when it is a string.
std::optional<core::CoreError> xai_error_reply(const JsonValue& value, std::uint16_t status,
                                               std::string body) {
  if (!value.is_object()) return std::nullopt;
  const boost::json::object& obj = value.get_object();
  const JsonValue* error = obj.if_contains("error");
  if (!error || !error->is_string()) return std::nullopt;
  core::ApiCallInfo info;
  info.status_code = status;
  if (const JsonValue* code = obj.if_contains("code"); code && code->is_string()) {
    info.provider_code = std::string(code->get_string());
  }
  info.message = std::string(error->get_string());
  info.response_body = std::move(body);
  return core::CoreError::api_call(std::move(info));
}

std::optional<JsonValue> xai_provider_metadata(std::optional<JsonValue> logprobs, bool refused) {
  // Returns nullopt when there is nothing to report, so the metadata is absent rather than holding
  // an empty "xai" object.
  if (!logprobs && !refused) return std::nullopt;
  boost::json::object xai;
  if (logprobs) xai.emplace("logprobs", std::move(*logprobs));
  if (refused) xai.emplace("refusal", true);
  boost::json::object metadata(1);
  metadata.emplace("xai", std::move(xai));
  return JsonValue(std::move(metadata));
}

core::Result<core::DoGenerateResult> map_xai_chat_response(std::string_view body,
                                                           std::uint16_t status,
                                                           std::vector<core::Warning> warnings,
                                                           JsonValue request_body,
                                                           transport::HeaderMap response_headers) {
  auto parsed = core::json::parse_value(body);
  if (!parsed.ok()) return std::move(parsed).error();
  // The error check comes before the reply is read, so a 2xx body whose "error" is a string
  // becomes ApiCall rather than a shape error.
  if (auto e = xai_error_reply(*parsed, status, core::utf8_lossy(body))) return std::move(*e);
  auto reply = read_xai_chat_response(*parsed);
  if (!reply.ok()) return std::move(reply).error();

  std::optional<XaiChoice> first;
  // Only the first choice is used; a missing or empty choices array becomes "no choices in
  // response".
  if (reply->choices && !reply->choices->empty()) first = std::move(reply->choices->front());
  auto choice = require_choice(std::move(first));
  if (!choice.ok()) return std::move(choice).error();
  XaiMessageResponse& message = choice->message;

  core::DoGenerateResult out;
  if (message.content && !message.content->empty()) {
    const JsonValue* messages =
        request_body.is_object() ? request_body.get_object().if_contains("messages") : nullptr;
    // Text that repeats the request's last assistant message is dropped; a refusal is still added
    // below.
    if (!is_xai_assistant_echo(messages, *message.content)) {
      out.content.emplace_back(core::LanguageModelContent::Text{std::move(*message.content), {}});
    }
  }
  // A refusal is the answer's text, never an empty success; the metadata says it was one.
  const bool refused = message.refusal && !message.refusal->empty();
  if (refused) {
    out.content.emplace_back(core::LanguageModelContent::Text{std::move(*message.refusal), {}});
  }
  std::optional<JsonValue> logprobs;
  if (choice->logprobs) openai::join_openai_logprobs(*choice->logprobs, logprobs);
  out.provider_metadata = xai_provider_metadata(std::move(logprobs), refused);
  // Reasoning is appended after text and refusal, so it follows them in the content order.
  if (message.reasoning_content && !message.reasoning_content->empty()) {
    out.content.emplace_back(
        core::LanguageModelContent::Reasoning{std::move(*message.reasoning_content), {}});
  }
  if (message.tool_calls) {
    for (XaiToolCallResponse& call : *message.tool_calls) {
      core::LanguageModelContent::ToolCall tc;
      tc.tool_call_id = std::move(call.id);
      tc.tool_name = std::move(call.function.name);
      tc.input = openai::openai_tool_input(call.function.arguments);
      out.content.emplace_back(std::move(tc));
    }
  }
  if (reply->citations) {
    // Each citation gets a fresh id, so the same URL in two replies yields two different ids.
    for (std::string& url : *reply->citations) {
      core::LanguageModelContent::Source source;
      source.id = next_xai_source_id();
      source.source_type = "url";
      source.url = std::move(url);
      out.content.emplace_back(std::move(source));
    }
  }
  // Without a finish reason, the result is Other with no raw value.
  out.finish_reason = choice->finish_reason
                          ? map_xai_finish_reason(*choice->finish_reason)
                          : core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  // A reply without usage still yields all-zero counts rather than an empty usage.
  out.usage = reply->usage ? convert_xai_usage(*reply->usage) : xai_zero_usage();
  out.warnings = std::move(warnings);
  out.response.id = std::move(reply->id);
  out.response.timestamp = unix_seconds_to_rfc3339(reply->created);
  out.response.model_id = std::move(reply->model);
  out.request_body = std::move(request_body);
  out.response_headers = std::move(response_headers);
  return out;
}

}  // namespace welko::providers::xai
