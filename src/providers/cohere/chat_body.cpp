/*
 * Assembles the Cohere chat request body. Messages and documents come from
 * convert_cohere_messages, tools and their warnings from prepare_cohere_tools, and "thinking" from
 * build_cohere_thinking. Each optional setting is added only when present, and the tool step is
 * the only source of warnings.
 */
#include "providers/cohere/chat_body.hpp"

#include <cstdint>

#include "providers/cohere/chat_messages.hpp"
#include "providers/cohere/chat_tools.hpp"

namespace welko::providers::cohere {
namespace {

using core::JsonValue;

boost::json::object thinking_object(std::string_view type, std::optional<std::uint64_t> budget) {
  boost::json::object out;
  out.reserve(2);
  out.emplace("type", type);
  if (budget) out.emplace("token_budget", *budget);
  return out;
}

// Accepts an unsigned integer or a non-negative signed integer; a negative number, a double such
// as 1024.0, or any other type yields nothing, so no "token_budget" is written.
std::optional<std::uint64_t> non_negative_integer(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

std::optional<boost::json::object> build_cohere_thinking(
    const std::optional<core::ReasoningEffort>& reasoning,
    const std::optional<core::ProviderOptionsMap>& provider_options) {
  // The provider option takes precedence: once "cohere"."thinking" exists, the reasoning effort is
  // never consulted.
  if (provider_options) {
    const JsonValue* cohere = provider_options->if_contains("cohere");
    const JsonValue* thinking =
        cohere && cohere->is_object() ? cohere->get_object().if_contains("thinking") : nullptr;
    if (thinking) {
      std::string_view type = "enabled";
      const JsonValue* budget = nullptr;
      // A thinking value that is not an object (true, a string) still enables thinking, with no
      // budget.
      if (thinking->is_object()) {
        const boost::json::object& t = thinking->get_object();
        if (const JsonValue* ty = t.if_contains("type"); ty && ty->is_string())
          type = ty->get_string();
        budget = t.if_contains("tokenBudget");
      }
      return thinking_object(type, non_negative_integer(budget));
    }
  }
  if (!reasoning) return std::nullopt;
  using E = core::ReasoningEffort;
  // Budgets grow with the effort; ProviderDefault writes no member, the same as an absent effort.
  switch (*reasoning) {
    case E::ProviderDefault:
      return std::nullopt;
    case E::None:
      return thinking_object("disabled", std::nullopt);
    case E::Minimal:
      return thinking_object("enabled", 1024);
    case E::Low:
      return thinking_object("enabled", 3277);
    case E::Medium:
      return thinking_object("enabled", 9830);
    case E::High:
      return thinking_object("enabled", 19661);
    case E::XHigh:
      return thinking_object("enabled", 29491);
  }
  // Reached only for an enum value outside the listed cases.
  return std::nullopt;
}

CohereChatBody build_cohere_chat_body(std::string_view model_id, const core::CallOptions& options,
                                      bool stream) {
  // The prompt is converted once; its messages and documents are moved into the body, so converted
  // must not be read afterwards.
  CohereMessages converted = convert_cohere_messages(options.prompt);

  CohereChatBody out;
  boost::json::object& body = out.body;
  body.reserve(16);
  body.emplace("model", model_id);
  body.emplace("messages", std::move(converted.messages));
  if (stream) body.emplace("stream", true);
  // An empty documents array is left out rather than sent.
  if (!converted.documents.empty()) body.emplace("documents", std::move(converted.documents));
  if (options.max_output_tokens) body.emplace("max_tokens", *options.max_output_tokens);
  if (options.temperature) body.emplace("temperature", *options.temperature);
  if (options.top_p) body.emplace("p", *options.top_p);
  if (options.top_k) body.emplace("k", *options.top_k);
  if (options.seed) body.emplace("seed", *options.seed);
  if (options.stop_sequences) {
    boost::json::array stops;
    stops.reserve(options.stop_sequences->size());
    for (const std::string& s : *options.stop_sequences) stops.emplace_back(s);
    body.emplace("stop_sequences", std::move(stops));
  }
  if (options.frequency_penalty) body.emplace("frequency_penalty", *options.frequency_penalty);
  if (options.presence_penalty) body.emplace("presence_penalty", *options.presence_penalty);
  // Only the Json response format writes a "response_format" member; any other format adds
  // nothing.
  if (options.response_format) {
    if (const auto* json =
            std::get_if<core::ResponseFormat::Json>(&options.response_format->value)) {
      boost::json::object format;
      format.reserve(2);
      format.emplace("type", "json_object");
      format.emplace("json_schema", json->schema ? *json->schema : JsonValue(nullptr));
      body.emplace("response_format", std::move(format));
    }
  }

  CohereTools tools = prepare_cohere_tools(options.tools, options.tool_choice);
  out.warnings = std::move(tools.warnings);
  // "tool_choice" is written only alongside "tools"; without tools, any tool choice is dropped.
  if (tools.tools) {
    body.emplace("tools", std::move(*tools.tools));
    if (tools.tool_choice) body.emplace("tool_choice", std::move(*tools.tool_choice));
  }

  // "thinking" is added last, after the tools, which keeps the documented wire order.
  if (auto thinking = build_cohere_thinking(options.reasoning, options.provider_options))
    body.emplace("thinking", std::move(*thinking));
  return out;
}

}  // namespace welko::providers::cohere
