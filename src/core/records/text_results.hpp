#pragma once
// The whole results of the text operations handed back to the caller as JSON text:
// GenerateTextResult (generate_text), GenerateObjectResult (generate_object) and
// StreamTextResultAggregated (consume_stream_text), with their element records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/content_part.hpp"
#include "core/records/finish_reason.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/prompt.hpp"
#include "core/records/record_types.hpp"
#include "core/records/response_info.hpp"
#include "core/records/usage.hpp"
#include "core/records/warning.hpp"

namespace welko::core {

// Optional members are left out when absent; no provider_metadata.
struct ResultToolCall {
  std::string tool_call_id;
  std::string tool_name;
  JsonValue input;
  std::optional<bool> provider_executed;
  std::optional<bool> dynamic;
  std::optional<std::string> thought_signature;
};

// Unlike the Source content variant, absent url and title are left out.
struct ResultSource {
  std::string id;
  std::string source_type;
  std::optional<std::string> url;
  std::optional<std::string> title;
};

struct ResultFile {
  FileData data;
  std::string media_type;
};

struct ResultReasoning {
  std::string text;
};

struct GenerateTextResult {
  std::string text;
  std::vector<ResultToolCall> tool_calls;
  FinishReason finish_reason;
  Usage usage;
  std::vector<Warning> warnings;
  DoGenerateResult raw;  // the model's own result, written in full
  std::vector<ResultReasoning> reasoning;
  std::string reasoning_text;
  std::vector<ResultSource> sources;
  std::vector<ResultFile> files;
  std::vector<ModelMessage> response_messages;
  std::optional<std::string> raw_finish_reason;  // always written
  std::optional<JsonValue> provider_metadata;    // always written
  ResponseInfo response;
  Usage total_usage;
};

struct GenerateObjectResult {
  JsonValue object;
  FinishReason finish_reason;
  std::optional<std::string> raw_finish_reason;  // always written
  Usage usage;
  std::vector<Warning> warnings;
  std::optional<std::string> reasoning;  // a single text here; always written
  std::optional<JsonValue> provider_metadata;
  ResponseInfo response;
  GenerateTextResult raw;
};

struct StreamTextResultAggregated {
  std::string text;
  std::vector<ResultReasoning> reasoning;
  std::string reasoning_text;
  std::vector<ResultToolCall> tool_calls;
  std::vector<ResultSource> sources;
  std::vector<ResultFile> files;
  FinishReason finish_reason;
  std::optional<std::string> raw_finish_reason;
  Usage usage;
  Usage total_usage;
  std::vector<Warning> warnings;
  std::optional<JsonValue> provider_metadata;
  std::optional<ResponseInfo> response;  // null when the stream carried no response details
  std::vector<ModelMessage> response_messages;
};

// Writers; compact JSON with members in declaration order; cannot fail.
void write_result_tool_call(json::JsonWriter& w, const ResultToolCall& call);
void write_result_source(json::JsonWriter& w, const ResultSource& source);
void write_result_file(json::JsonWriter& w, const ResultFile& file);
// An answer's item as its folded result's "tool_calls", "sources", "files" or "reasoning" lists it
// (see engine::fold_generate_result), written from the item itself: the same layouts as above.
void write_folded_tool_call(json::JsonWriter& w, const LanguageModelContent::ToolCall& call);
void write_folded_source(json::JsonWriter& w, const LanguageModelContent::Source& source);
void write_folded_file(json::JsonWriter& w, const LanguageModelContent::File& file);
void write_folded_reasoning(json::JsonWriter& w, const LanguageModelContent::Reasoning& reasoning);
void write_generate_text_result(json::JsonWriter& w, const GenerateTextResult& result);

// The one layout of a GenerateTextResult's text, over where its members come from: `members`
// writes each member's value (members.text(w), members.tool_calls(w), ...; a call per member, in
// the order below) and this writes the keys and the order. write_generate_text_result reads the
// members from the record; the engine writes a model's answer as its folded result without
// building the record first (engine::write_folded_generate_result, checked against this one).
template <class Members>
void write_generate_text_result_from(json::JsonWriter& w, Members& members) {
  w.begin_object();
  w.key("text");
  members.text(w);
  w.key("tool_calls");
  members.tool_calls(w);
  w.key("finish_reason");
  members.finish_reason(w);
  w.key("usage");
  members.usage(w);
  w.key("warnings");
  members.warnings(w);
  w.key("raw");
  members.raw(w);
  w.key("reasoning");
  members.reasoning(w);
  w.key("reasoning_text");
  members.reasoning_text(w);
  w.key("sources");
  members.sources(w);
  w.key("files");
  members.files(w);
  w.key("response_messages");
  members.response_messages(w);
  w.key("raw_finish_reason");
  members.raw_finish_reason(w);
  w.key("provider_metadata");
  members.provider_metadata(w);
  w.key("response");
  members.response(w);
  w.key("total_usage");
  members.total_usage(w);
  w.end_object();
}

// The members of an object result before its "raw", written into an open object: for the writer of
// GenerateObjectResult, and for the engine, which writes them from the model's answer itself.
struct ObjectResultHead {
  const JsonValue& object;
  const FinishReason& finish_reason;
  const std::optional<std::string>& raw_finish_reason;
  const Usage& usage;
  const std::vector<Warning>& warnings;
  std::optional<std::string_view> reasoning;
  const std::optional<JsonValue>& provider_metadata;
  const ResponseInfo& response;
};
void write_generate_object_head(json::JsonWriter& w, const ObjectResultHead& head);

std::string serialize_generate_text_result(const GenerateTextResult& result);
std::string serialize_generate_object_result(const GenerateObjectResult& result);
std::string serialize_stream_text_result_aggregated(const StreamTextResultAggregated& result);
// The same texts with their long strings left out (see json::SplicedJson), for the caller that
// assembles the text from pieces; `out.texts` point into `result`, which must outlive them.
void serialize_generate_text_result(const GenerateTextResult& result, json::SplicedJson& out);
void serialize_generate_object_result(const GenerateObjectResult& result, json::SplicedJson& out);
void serialize_stream_text_result_aggregated(const StreamTextResultAggregated& result,
                                             json::SplicedJson& out);

}  // namespace welko::core
