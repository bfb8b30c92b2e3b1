#include "providers/bedrock/converse_result.hpp"

#include <boost/json/object.hpp>

#include "providers/bedrock/bedrock_mapping.hpp"
#include "providers/bedrock/converse_response.hpp"
#include "providers/json_members.hpp"

namespace welko::providers::bedrock {
namespace {

using core::JsonValue;
using core::LanguageModelContent;

std::optional<LanguageModelContent> reasoning_item(const JsonValue& content) {
  if (const JsonValue* text = member(&content, "reasoningText")) {
    LanguageModelContent::Reasoning item;
    if (const JsonValue* t = member(text, "text"); t && t->is_string()) item.text = t->get_string();
    if (const JsonValue* s = member(text, "signature"); s && s->is_string()) {
      item.provider_metadata = bedrock_signature_metadata(std::string(s->get_string()));
    }
    return LanguageModelContent(std::move(item));
  }
  // The service names redacted reasoning "redactedContent", a blob written as Base64 text;
  // "redactedReasoning"."data" is read too. The text is kept as received, to go back on the next
  // turn (the service refuses a conversation whose reasoning blocks were dropped or changed).
  const JsonValue* old_form = member(&content, "redactedReasoning");
  const JsonValue* data = old_form ? member(old_form, "data") : member(&content, "redactedContent");
  if (!old_form && !data) return std::nullopt;
  return LanguageModelContent(LanguageModelContent::Reasoning{
      "", bedrock_reasoning_metadata(std::nullopt, data && data->is_string()
                                                       ? std::string(data->get_string())
                                                       : std::string())});
}

// The answer text of a "citationsContent" block: each "content" element's "text", in order. The
// citations themselves point into the caller's documents and are not carried.
void add_cited_text(const JsonValue& block, std::vector<LanguageModelContent>& out) {
  const JsonValue* content = member(&block, "content");
  if (!content || !content->is_array()) return;
  for (const JsonValue& piece : content->get_array()) {
    if (const JsonValue* t = member(&piece, "text"); t && t->is_string()) {
      out.emplace_back(LanguageModelContent::Text{std::string(t->get_string()), std::nullopt});
    }
  }
}

std::optional<std::string> header(const transport::HeaderMap& headers, const char* name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> bedrock_request_id(const transport::HeaderMap& headers) {
  if (auto id = header(headers, "x-amzn-requestid")) return id;
  return header(headers, "x-amzn-request-id");
}

core::Result<core::DoGenerateResult> map_converse_response(std::string_view body,
                                                           std::string_view model_id,
                                                           core::JsonValue request_body,
                                                           transport::HeaderMap headers) {
  auto response = read_converse_response(body);
  if (!response.ok()) return std::move(response).error();

  core::DoGenerateResult out;
  if (response->output && response->output->message) {
    for (auto& block : response->output->message->content) {
      if (block.text)
        out.content.emplace_back(LanguageModelContent::Text{std::move(*block.text), std::nullopt});
      if (block.toolUse) {
        LanguageModelContent::ToolCall call;
        call.tool_call_id = std::move(block.toolUse->toolUseId);
        call.tool_name = std::move(block.toolUse->name);
        call.input = std::move(block.toolUse->input);
        out.content.emplace_back(std::move(call));
      }
      if (block.reasoningContent) {
        if (auto item = reasoning_item(*block.reasoningContent)) {
          out.content.push_back(std::move(*item));
        }
      }
      if (block.citationsContent) add_cited_text(*block.citationsContent, out.content);
    }
  }
  out.finish_reason = response->stopReason
                          ? map_bedrock_finish_reason(*response->stopReason)
                          : core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  out.usage = convert_bedrock_usage(response->usage);
  out.response.id = bedrock_request_id(headers);
  out.response.timestamp = header(headers, "date");
  out.response.model_id = std::string(model_id);
  out.request_body = std::move(request_body);
  out.response_headers = std::move(headers);
  return out;
}

}  // namespace welko::providers::bedrock
