/*
 * Writes the text and object generation results as JSON. The item writers for tool calls, sources,
 * files and reasoning are templates over member names. The same layout therefore serves both the
 * result's own records and an answer's content items, which are written without copying.
 * RecordMembers exposes a GenerateTextResult member by member to write_generate_text_result_from,
 * which chooses the order. The object result writes its head and then the whole text result under
 * "raw". The string serializers reserve a buffer sized from the text lengths; the SplicedJson ones
 * reserve the glue buffer first.
 */
#include "core/records/text_results.hpp"

#include "core/records/write_helpers.hpp"
#include "core/runtime/prefault.hpp"

namespace welko::core {

using detail::member_if;
using detail::member_or_null;

namespace {

// Writes a JSON array with one call of `each` per item; an empty vector gives [].
template <class T, class F>
void write_items(json::JsonWriter& w, const std::vector<T>& items, F each) {
  w.begin_array();
  for (const auto& x : items) each(w, x);
  w.end_array();
}

// Writes the key and then the array, for members that are lists.
template <class T, class F>
void write_list(json::JsonWriter& w, const json::Key& key, const std::vector<T>& items, F each) {
  w.key(key);
  write_items(w, items, each);
}

// Takes the key because both "usage" and "total_usage" are written this way.
void write_usage_member(json::JsonWriter& w, const json::Key& key, const Usage& u) {
  w.key(key);
  write_usage(w, u);
}

void write_finish_member(json::JsonWriter& w, const FinishReason& f) {
  w.key("finish_reason");
  write_finish_reason(w, f);
}

void write_warnings_member(json::JsonWriter& w, const std::vector<Warning>& warnings) {
  w.key("warnings");
  write_warnings(w, warnings);
}

// The layouts of the result's items, over a record of the result or the answer's own item (whose
// members bear the same names): the folded result writes an answer's items without copying them.
void write_tool_call_members(json::JsonWriter& w, const std::string& tool_call_id,
                             const std::string& tool_name, const JsonValue& input,
                             const std::optional<bool>& provider_executed,
                             const std::optional<bool>& dynamic,
                             const std::optional<std::string>& thought_signature) {
  // tool_call_id, tool_name and input are always written; the last three are left out when absent.
  w.begin_object();
  w.member_string("tool_call_id", tool_call_id);
  w.member_string("tool_name", tool_name);
  detail::member_value(w, "input", input);
  member_if(w, "provider_executed", provider_executed);
  member_if(w, "dynamic", dynamic);
  member_if(w, "thought_signature", thought_signature);
  w.end_object();
}

// Serves both ResultSource and LanguageModelContent::Source; S needs id, source_type, url and
// title.
template <class S>
void write_source_members(json::JsonWriter& w, const S& s) {
  w.begin_object();
  w.member_string("id", s.id);
  w.member_string("source_type", s.source_type);
  member_if(w, "url", s.url);
  member_if(w, "title", s.title);
  w.end_object();
}

template <class R>
void write_reasoning_members(json::JsonWriter& w, const R& r) {
  // Only the text is written; any other member of R is ignored.
  w.begin_object();
  w.member_string("text", r.text);
  w.end_object();
}

// A plain function, not a template, so it can be passed by name to write_items, which deduces its
// callback type.
void write_reasoning_item(json::JsonWriter& w, const ResultReasoning& r) {
  write_reasoning_members(w, r);
}

// Writes data through write_file_data, then media_type.
template <class F>
void write_file_members(json::JsonWriter& w, const F& f) {
  w.begin_object();
  w.key("data");
  write_file_data(w, f.data);
  w.member_string("media_type", f.media_type);
  w.end_object();
}

}  // namespace

// Passes all six members through, unlike the folded writer below, which drops two.
void write_result_tool_call(json::JsonWriter& w, const ResultToolCall& c) {
  write_tool_call_members(w, c.tool_call_id, c.tool_name, c.input, c.provider_executed, c.dynamic,
                          c.thought_signature);
}

void write_result_source(json::JsonWriter& w, const ResultSource& s) { write_source_members(w, s); }

void write_result_file(json::JsonWriter& w, const ResultFile& f) { write_file_members(w, f); }

void write_folded_tool_call(json::JsonWriter& w, const LanguageModelContent::ToolCall& c) {
  // The fold carries neither provider_executed nor dynamic over.
  write_tool_call_members(w, c.tool_call_id, c.tool_name, c.input, std::nullopt, std::nullopt,
                          c.thought_signature);
}

// Same layout as write_result_source, read from the answer's own item.
void write_folded_source(json::JsonWriter& w, const LanguageModelContent::Source& s) {
  write_source_members(w, s);
}

void write_folded_file(json::JsonWriter& w, const LanguageModelContent::File& f) {
  write_file_members(w, f);
}

void write_folded_reasoning(json::JsonWriter& w, const LanguageModelContent::Reasoning& r) {
  write_reasoning_members(w, r);
}

namespace {

// The members of a GenerateTextResult, read from the record.
class RecordMembers {
 public:
  // Keeps a reference, so it must not outlive the result it was made from.
  explicit RecordMembers(const GenerateTextResult& r) : r_(r) {}
  void text(json::JsonWriter& w) { w.string(r_.text); }
  void tool_calls(json::JsonWriter& w) { write_items(w, r_.tool_calls, write_result_tool_call); }
  void finish_reason(json::JsonWriter& w) { write_finish_reason(w, r_.finish_reason); }
  void usage(json::JsonWriter& w) { write_usage(w, r_.usage); }
  void warnings(json::JsonWriter& w) { write_warnings(w, r_.warnings); }
  // The provider's raw generate result is nested whole under this member.
  void raw(json::JsonWriter& w) { write_do_generate_result(w, r_.raw); }
  void reasoning(json::JsonWriter& w) { write_items(w, r_.reasoning, write_reasoning_item); }
  void reasoning_text(json::JsonWriter& w) { w.string(r_.reasoning_text); }
  void sources(json::JsonWriter& w) { write_items(w, r_.sources, write_result_source); }
  void files(json::JsonWriter& w) { write_items(w, r_.files, write_result_file); }
  void response_messages(json::JsonWriter& w) {
    write_items(w, r_.response_messages, write_model_message);
  }
  // Written as null when absent.
  void raw_finish_reason(json::JsonWriter& w) { detail::value_or_null(w, r_.raw_finish_reason); }
  void provider_metadata(json::JsonWriter& w) { detail::value_or_null(w, r_.provider_metadata); }
  void response(json::JsonWriter& w) { write_response_info(w, r_.response); }
  void total_usage(json::JsonWriter& w) { write_usage(w, r_.total_usage); }

 private:
  const GenerateTextResult& r_;
};

}  // namespace

// write_generate_text_result_from calls the member functions above and so decides the member
// order.
void write_generate_text_result(json::JsonWriter& w, const GenerateTextResult& r) {
  RecordMembers members(r);
  write_generate_text_result_from(w, members);
}

// Writes members only, without the enclosing braces, so the caller opens and closes the object
// around it.
void write_generate_object_head(json::JsonWriter& w, const ObjectResultHead& head) {
  detail::member_value(w, "object", head.object);
  write_finish_member(w, head.finish_reason);
  member_or_null(w, "raw_finish_reason", head.raw_finish_reason);
  write_usage_member(w, "usage", head.usage);
  write_warnings_member(w, head.warnings);
  w.key("reasoning");
  // Absent reasoning is written as null; present reasoning is a string, even when empty.
  if (head.reasoning) {
    w.string(*head.reasoning);
  } else {
    w.null();
  }
  member_or_null(w, "provider_metadata", head.provider_metadata);
  w.key("response");
  write_response_info(w, head.response);
}

namespace {

// Room for a result's JSON text, so that a large reply is written without regrowing the buffer:
// the text is written three times (text, raw content, response messages), the reasoning four
// times, plus the rest of the record; a text with many escapes may still grow it once.
std::size_t result_text_estimate(const GenerateTextResult& r) {
  // For a 1000-byte text and 200 bytes of reasoning: 3000 + 800 + (1000 >> 6 = 15) + 4096 = 7911
  // bytes.
  return 3 * r.text.size() + 4 * r.reasoning_text.size() + (r.text.size() >> 6) + 4096;
}

void write_generate_object_result(json::JsonWriter& w, const GenerateObjectResult& r) {
  w.begin_object();
  // A view into r.reasoning, with no copy; r outlives the call that uses it.
  const std::optional<std::string_view> reasoning =
      r.reasoning ? std::optional<std::string_view>(*r.reasoning) : std::nullopt;
  // The head members come first, then the full text result under "raw", so an object result nests
  // a complete GenerateTextResult.
  write_generate_object_head(w, {r.object, r.finish_reason, r.raw_finish_reason, r.usage,
                                 r.warnings, reasoning, r.provider_metadata, r.response});
  w.key("raw");
  write_generate_text_result(w, r.raw);
  w.end_object();
}

// The members come out in a fixed order: text and reasoning, then the item lists, then finish,
// usage, warnings and metadata, then response and response_messages.
void write_stream_text_result_aggregated(json::JsonWriter& w, const StreamTextResultAggregated& r) {
  w.begin_object();
  w.member_string("text", r.text);
  write_list(w, "reasoning", r.reasoning, write_reasoning_item);
  w.member_string("reasoning_text", r.reasoning_text);
  write_list(w, "tool_calls", r.tool_calls, write_result_tool_call);
  write_list(w, "sources", r.sources, write_result_source);
  write_list(w, "files", r.files, write_result_file);
  write_finish_member(w, r.finish_reason);
  member_or_null(w, "raw_finish_reason", r.raw_finish_reason);
  write_usage_member(w, "usage", r.usage);
  write_usage_member(w, "total_usage", r.total_usage);
  write_warnings_member(w, r.warnings);
  member_or_null(w, "provider_metadata", r.provider_metadata);
  w.key("response");
  // The aggregated result may lack response info; it is written as null then.
  if (r.response) {
    write_response_info(w, *r.response);
  } else {
    w.null();
  }
  write_list(w, "response_messages", r.response_messages, write_model_message);
  w.end_object();
}

}  // namespace

std::string serialize_generate_text_result(const GenerateTextResult& result) {
  std::string out;
  // Reserves the estimate up front so that a large reply is written into one buffer.
  reserve_prefaulted(out, result_text_estimate(result));
  json::JsonWriter w(out);
  write_generate_text_result(w, result);
  return out;
}

std::string serialize_generate_object_result(const GenerateObjectResult& r) {
  std::string out;
  // Sized from the embedded text result only; the object member is not counted in the estimate.
  reserve_prefaulted(out, result_text_estimate(r.raw));
  json::JsonWriter w(out);
  write_generate_object_result(w, r);
  return out;
}

std::string serialize_stream_text_result_aggregated(const StreamTextResultAggregated& r) {
  std::string out;
  // No reservation here; the buffer grows as the aggregated result is written.
  json::JsonWriter w(out);
  write_stream_text_result_aggregated(w, r);
  return out;
}

void serialize_generate_text_result(const GenerateTextResult& result, json::SplicedJson& out) {
  // Reserves the glue buffer before writing; the JsonWriter then writes into the SplicedJson
  // rather than a single string.
  out.glue.reserve(json::kSplicedGlueReserve);
  json::JsonWriter w(out);
  write_generate_text_result(w, result);
}

void serialize_generate_object_result(const GenerateObjectResult& result, json::SplicedJson& out) {
  out.glue.reserve(json::kSplicedGlueReserve);
  json::JsonWriter w(out);
  write_generate_object_result(w, result);
}

void serialize_stream_text_result_aggregated(const StreamTextResultAggregated& result,
                                             json::SplicedJson& out) {
  out.glue.reserve(json::kSplicedGlueReserve);
  json::JsonWriter w(out);
  write_stream_text_result_aggregated(w, result);
}

}  // namespace welko::core
