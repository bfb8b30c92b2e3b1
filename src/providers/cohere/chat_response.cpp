/*
 * Maps a whole Cohere chat reply into a DoGenerateResult. read_cohere_chat_response reads the body
 * into a typed ChatResponse. Content items, citations and tool calls are then appended in that
 * order. The finish reason and token usage are mapped by helpers that the stream decoder also
 * calls. The response id, warnings, request body and headers are moved into the result.
 */
#include "providers/cohere/chat_response.hpp"

#include <string>

#include "core/json/json_reader.hpp"
#include "providers/json_members.hpp"

namespace welko::providers::cohere {
namespace {

using core::JsonValue;
using core::LanguageModelContent;

// Falls back to "Document" when any step is missing: no sources array, an empty one, no document
// on the first source, or a title that is not a string.
std::string citation_title(const JsonValue& citation) {
  const JsonValue* sources = member(citation, "sources");
  if (sources && sources->is_array() && !sources->get_array().empty()) {
    if (const JsonValue* document = member(sources->get_array()[0], "document")) {
      if (const JsonValue* title = member(*document, "title"); title && title->is_string())
        return std::string(title->get_string());
    }
  }
  return "Document";
}

}  // namespace

core::FinishReason map_cohere_finish_reason(std::string_view raw) {
  using U = core::UnifiedFinishReason;
  U unified = U::Other;
  // The comparison is case-sensitive, so "complete" maps to Other; raw keeps the original text.
  if (raw == "COMPLETE" || raw == "STOP_SEQUENCE") {
    unified = U::Stop;
  } else if (raw == "MAX_TOKENS") {
    unified = U::Length;
  } else if (raw == "TOOL_CALL") {
    unified = U::ToolCalls;
  } else if (raw == "ERROR") {
    unified = U::Error;
  }
  return core::FinishReason{unified, std::string(raw)};
}

core::Usage convert_cohere_usage(const TokenPair& tokens) {
  core::Usage usage;
  usage.input_tokens.total = tokens.input_tokens;
  // The pair has no cache count, so every input token counts as uncached. Example: 120 input and
  // 30 output give input total 120, no_cache 120 and output total 30.
  usage.input_tokens.no_cache = tokens.input_tokens;
  usage.output_tokens.total = tokens.output_tokens;
  usage.raw = token_pair_to_value(tokens);
  return usage;
}

LanguageModelContent::Source cohere_citation_source(const JsonValue& citation, std::size_t n) {
  LanguageModelContent::Source source;
  // The number comes from the caller: the position in a whole reply's citations array, or the
  // stream's running count. On both paths the third citation is "citation-2".
  source.id = "citation-" + std::to_string(n);
  source.source_type = "document";
  source.title = citation_title(citation);
  boost::json::object meta;
  // Only the keys present are copied, each with its JSON value unchanged.
  for (std::string_view key : {"start", "end", "text", "sources"}) {
    if (const JsonValue* v = member(citation, key)) meta.emplace(key, *v);
  }
  if (const JsonValue* type = member(citation, "type");
      type && type->is_string() && !type->get_string().empty()) {
    meta.emplace("citationType", *type);
  }
  source.provider_metadata = boost::json::object{{"cohere", std::move(meta)}};
  return source;
}

JsonValue cohere_tool_input(std::string_view arguments) {
  // Only the exact text "null" stands for "no arguments"; " null " is the JSON value null.
  if (arguments == "null") return boost::json::object();
  auto parsed = core::json::parse_value(arguments);
  // Arguments that do not parse are kept as the raw string, so a malformed call still reaches the
  // caller instead of failing the reply.
  if (!parsed.ok()) return JsonValue(arguments);
  return std::move(*parsed);
}

core::Result<core::DoGenerateResult> map_cohere_chat_response(
    std::string_view body, std::vector<core::Warning> warnings, JsonValue request_body,
    transport::HeaderMap response_headers) {
  auto read = read_cohere_chat_response(body);
  // A body that fails to read returns the reader's error, and no partial result is built.
  if (!read.ok()) return std::move(read).error();
  ChatResponse& response = *read;
  MessageResponse& message = response.message;

  core::DoGenerateResult out;
  if (message.content) {
    for (ContentItem& item : *message.content) {
      if (auto* t = std::get_if<ContentText>(&item)) {
        // Empty texts and empty thinking are dropped, and the rest keep the order of the reply's
        // content array.
        if (!t->text.empty())
          out.content.emplace_back(LanguageModelContent::Text{std::move(t->text), std::nullopt});
      } else if (auto* th = std::get_if<ContentThinking>(&item); !th->thinking.empty()) {
        out.content.emplace_back(
            LanguageModelContent::Reasoning{std::move(th->thinking), std::nullopt});
      }
    }
  }
  if (message.citations) {
    for (std::size_t n = 0; n < message.citations->size(); ++n)
      out.content.emplace_back(cohere_citation_source((*message.citations)[n], n));
  }
  if (message.tool_calls) {
    for (ToolCallResponse& call : *message.tool_calls) {
      LanguageModelContent::ToolCall tc;
      tc.tool_call_id = std::move(call.id);
      tc.tool_name = std::move(call.function.name);
      tc.input = cohere_tool_input(call.function.arguments);
      out.content.emplace_back(std::move(tc));
    }
  }
  out.finish_reason = map_cohere_finish_reason(response.finish_reason);
  out.usage = convert_cohere_usage(response.usage.tokens);
  out.warnings = std::move(warnings);
  // v2 replies name their id "id"; "generation_id" is the older name, read when "id" is missing.
  out.response.id = response.id ? std::move(response.id) : std::move(response.generation_id);
  out.request_body = std::move(request_body);
  out.response_headers = std::move(response_headers);
  return out;
}

}  // namespace welko::providers::cohere
