#include "providers/openai/chat_response.hpp"

#include "core/time/rfc3339.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <cstddef>
#include <cstdio>

#include "core/json/json_reader.hpp"
#include "transport/request/http_date.hpp"

namespace welko::providers::openai {
namespace {

using core::JsonValue;

std::uint32_t minus(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

core::FinishReason map_openai_finish_reason(std::string_view raw) {
  core::FinishReason out;
  out.raw = std::string(raw);
  if (raw == "stop") {
    out.unified = core::UnifiedFinishReason::Stop;
  } else if (raw == "length") {
    out.unified = core::UnifiedFinishReason::Length;
  } else if (raw == "content_filter") {
    out.unified = core::UnifiedFinishReason::ContentFilter;
  } else if (raw == "tool_calls") {
    out.unified = core::UnifiedFinishReason::ToolCalls;
  } else {
    out.unified = core::UnifiedFinishReason::Other;
  }
  return out;
}

void join_openai_logprobs(JsonValue& logprobs, std::optional<JsonValue>& joined) {
  if (!logprobs.is_object()) return;
  boost::json::object& object = logprobs.get_object();
  JsonValue* content = object.if_contains("content");
  JsonValue* refusal = object.if_contains("refusal");
  if (!content && !refusal) return;
  for (JsonValue* entries : {content, refusal}) {
    if (!entries || !entries->is_array()) continue;
    if (!joined || !joined->is_array()) {
      // The first list is taken whole (a whole reply's is mostly the only one), into the default
      // storage: the choice's may be a parse arena that dies with it.
      joined.emplace(std::move(*entries), boost::json::storage_ptr());
      continue;
    }
    boost::json::array& all = joined->get_array();
    for (JsonValue& entry : entries->get_array()) all.push_back(std::move(entry));
  }
  if (!joined) joined = JsonValue(nullptr);
}

core::Usage convert_openai_usage(const UsageResponse& usage, std::optional<JsonValue> raw) {
  core::Usage out;
  const std::uint32_t input = usage.prompt_tokens.value_or(0);
  std::uint32_t cache_read = 0;
  if (usage.cached_tokens) {
    cache_read = *usage.cached_tokens;
  } else if (usage.prompt_tokens_details && usage.prompt_tokens_details->cached_tokens) {
    cache_read = *usage.prompt_tokens_details->cached_tokens;
  }
  std::optional<std::uint32_t> cache_write;
  if (usage.prompt_tokens_details) cache_write = usage.prompt_tokens_details->cache_write_tokens;
  out.input_tokens.total = input;
  out.input_tokens.cache_read = cache_read;
  out.input_tokens.cache_write = cache_write;
  out.input_tokens.no_cache = minus(minus(input, cache_read), cache_write.value_or(0));

  const std::uint32_t output = usage.completion_tokens.value_or(0);
  std::uint32_t reasoning = 0;
  if (usage.completion_tokens_details && usage.completion_tokens_details->reasoning_tokens) {
    reasoning = *usage.completion_tokens_details->reasoning_tokens;
  }
  out.output_tokens.total = output;
  out.output_tokens.reasoning = reasoning;
  out.output_tokens.text = minus(output, reasoning);
  out.raw = std::move(raw);
  return out;
}

std::optional<std::string> openai_created_timestamp(std::uint64_t created) {
  // The count is taken as signed, so values of 2^63 and above are instants before 1970: the
  // other adapters read their "created" the same way and must agree on the same answer.
  return core::format_rfc3339_seconds(static_cast<std::int64_t>(created));
}

std::optional<core::LanguageModelContent::Source> openai_url_citation_source(
    const JsonValue& annotation, std::size_t index) {
  if (!annotation.is_object()) return std::nullopt;
  const boost::json::object& obj = annotation.get_object();
  const JsonValue* type = obj.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "url_citation") return std::nullopt;
  const JsonValue* citation = obj.if_contains("url_citation");
  if (!citation) return std::nullopt;
  core::LanguageModelContent::Source source;
  source.id = "annotation-" + std::to_string(index);
  source.source_type = "url";
  if (citation->is_object()) {
    const JsonValue* url = citation->get_object().if_contains("url");
    if (url && url->is_string()) source.url = std::string(url->get_string());
    const JsonValue* title = citation->get_object().if_contains("title");
    if (title && title->is_string()) source.title = std::string(title->get_string());
  }
  return source;
}

JsonValue openai_tool_input(std::string_view arguments) {
  auto parsed = core::json::parse_value(arguments);
  if (parsed.ok()) return std::move(*parsed);
  return JsonValue(arguments);
}

namespace {

// The reply's records and its raw "usage" member. Read straight from the text when the reply has
// the plain shape (read_chat_completion_text); otherwise from a parsed tree, which also gives the
// errors. The tree lives only in this function: it is built in an arena (most replies fit the
// buffer on the stack), and nothing keeps arena storage past the return: the record readers assign
// values into default-storage ones (a copy across storages), and the raw usage is copied out with
// default storage.
core::Result<ChatCompletionResponse> read_reply(std::string& body,
                                                std::optional<JsonValue>& raw_usage) {
  if (auto text = take_chat_completion_text(body)) {
    raw_usage = std::move(text->raw_usage);
    return std::move(text->response);
  }
  alignas(std::max_align_t) unsigned char buffer[4096];
  boost::json::monotonic_resource arena(buffer, sizeof buffer);
  auto parsed = core::json::parse_value(body, &arena);
  if (!parsed.ok()) return std::move(parsed).error();
  auto response = read_chat_completion_response(*parsed);
  if (!response.ok()) return std::move(response).error();
  // The usage reader reads numbers only, so the member is still whole.
  if (parsed->is_object()) {
    if (const JsonValue* u = parsed->get_object().if_contains("usage")) {
      raw_usage.emplace(*u, boost::json::storage_ptr());
    }
  }
  return response;
}

}  // namespace

core::Result<core::DoGenerateResult> map_openai_chat_response(
    std::string body, std::vector<core::Warning> warnings, JsonValue request_body,
    transport::HeaderMap response_headers) {
  std::optional<JsonValue> raw_usage;
  auto response = read_reply(body, raw_usage);
  if (!response.ok()) return std::move(response).error();
  if (response->choices.empty())
    return core::CoreError::invalid_response_data("no choices in response");
  Choice& choice = response->choices.front();
  MessageResponse& message = choice.message;

  core::DoGenerateResult out;
  if (message.content && !message.content->empty()) {
    out.content.emplace_back(
        core::LanguageModelContent::Text{std::move(*message.content), std::nullopt});
  }
  // A refusal is the answer's text, never an empty success; the metadata says it was one.
  const bool refused = message.refusal && !message.refusal->empty();
  if (refused) {
    out.content.emplace_back(
        core::LanguageModelContent::Text{std::move(*message.refusal), std::nullopt});
  }
  std::optional<std::string>& reasoning =
      message.reasoning_content ? message.reasoning_content : message.reasoning;
  if (reasoning && !reasoning->empty()) {
    out.content.emplace_back(
        core::LanguageModelContent::Reasoning{std::move(*reasoning), std::nullopt});
  }
  if (message.tool_calls) {
    for (ToolCallResponse& call : *message.tool_calls) {
      core::LanguageModelContent::ToolCall tc;
      tc.tool_call_id = std::move(call.id);
      tc.tool_name = std::move(call.function.name);
      tc.input = openai_tool_input(call.function.arguments);
      out.content.emplace_back(std::move(tc));
    }
  }
  if (message.annotations) {
    for (std::size_t i = 0; i < message.annotations->size(); ++i) {
      if (auto source = openai_url_citation_source((*message.annotations)[i], i)) {
        out.content.emplace_back(std::move(*source));
      }
    }
  }

  if (choice.finish_reason) {
    out.finish_reason = map_openai_finish_reason(*choice.finish_reason);
  } else {
    out.finish_reason = core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  }
  out.usage = convert_openai_usage(response->usage, std::move(raw_usage));

  boost::json::object metadata;
  if (choice.logprobs) {
    // Joined as a stream joins its pieces', so a refusal keeps its entries.
    std::optional<JsonValue> logprobs;
    join_openai_logprobs(*choice.logprobs, logprobs);
    if (logprobs) metadata.emplace("logprobs", std::move(*logprobs));
  }
  if (const auto& details = response->usage.completion_tokens_details) {
    if (details->accepted_prediction_tokens) {
      metadata.emplace("acceptedPredictionTokens",
                       static_cast<std::uint64_t>(*details->accepted_prediction_tokens));
    }
    if (details->rejected_prediction_tokens) {
      metadata.emplace("rejectedPredictionTokens",
                       static_cast<std::uint64_t>(*details->rejected_prediction_tokens));
    }
  }
  if (refused) metadata.emplace("refusal", true);
  // Built member by member: the initializer-list form goes through value_ref and costs more
  // than the one insert.
  boost::json::object provider(1);
  provider.emplace("openai", std::move(metadata));
  out.provider_metadata.emplace(std::move(provider));

  out.response.id = std::move(response->id);
  if (response->created) out.response.timestamp = openai_created_timestamp(*response->created);
  out.response.model_id = std::move(response->model);
  out.warnings = std::move(warnings);
  out.request_body = std::move(request_body);
  out.response_headers = std::move(response_headers);
  return out;
}

}  // namespace welko::providers::openai
