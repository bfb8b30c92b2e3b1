#pragma once
// The whole results of the text operations handed back to the caller as JSON text:
// GenerateTextResult (generate_text), GenerateObjectResult (generate_object) and
// StreamTextResultAggregated (consume_stream_text), with their element records.

#include <functional>
#include <optional>
#include <string>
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
void write_generate_text_result(json::JsonWriter& w, const GenerateTextResult& result);
// The same, calling `before_member` with each member's key just before that member is written:
// for a writer that keeps one long text in one string and moves it to each member that repeats it
// as the writer gets there (see engine::write_folded_generate_result).
void write_generate_text_result(json::JsonWriter& w, const GenerateTextResult& result,
                                const std::function<void(std::string_view key)>& before_member);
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
