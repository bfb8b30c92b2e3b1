#pragma once
// Mapping the records of a Gemini answer into provider-neutral results: a candidate's parts as
// content items, grounding chunks as sources, the finish reason, the usage, and the provider
// metadata of a whole answer. Pure (apart from the caller-owned source counter); never fails.
// A member of an unexpected JSON type counts as absent throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/finish_reason.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/usage.hpp"
#include "providers/google/gemini_wire.hpp"
#include "providers/json_members.hpp"

namespace welko::providers::google {

struct CandidateConversion {
  std::vector<core::LanguageModelContent> content;  // part items, then grounding sources
  bool has_function_call = false;                   // a "functionCall" part was converted
};

// The Gemini API mapping of a candidate: text, thoughts (Reasoning), function calls, code
// execution call/result pairs ("code_execution", ids "call-{n}" with n the item's index), inline
// data (File, Base64 kept), server tool calls and results ("server:{toolType}"), then sources.
// Metadata goes under `metadata_key` ("google"). The candidate is taken over: arguments and
// other JSON members move into the items instead of being copied.
CandidateConversion convert_gemini_candidate_content(Candidate candidate,
                                                     std::string_view metadata_key = "google");

// The Vertex AI mapping: non-empty texts (thought or not) as Text, function calls as ToolCall
// (with the part's thought signature) and inline data as File, no metadata; other parts give
// nothing. Sources follow.
CandidateConversion convert_vertex_candidate_content(Candidate candidate);

// Sources of "groundingChunks" (web, image, retrievedContext, maps), ids from `counter` in
// decimal, advanced once per emitted source.
std::vector<core::LanguageModelContent::Source> gemini_grounding_sources(
    const core::JsonValue* grounding_metadata, std::uint64_t& counter);

// "STOP" (tool-calls after a function call), "MAX_TOKENS", the content-filter family,
// "MALFORMED_FUNCTION_CALL" ("error"), anything else "other"; `raw` always a copy of the text.
core::FinishReason map_gemini_finish_reason(std::string_view raw, bool has_function_call);

// input total = prompt, no_cache = prompt - cached (0 rather than wrapping), cache_read = cached;
// output total = candidates + thoughts (stopping at the u32 maximum); raw = the nine-key object.
core::Usage convert_gemini_usage(const GoogleUsageMetadata& usage);

// `given` when present, else the object's "id" string, else nothing.
std::optional<std::string> tool_call_id_or_json_id(std::optional<std::string> given,
                                                   const core::JsonValue& object);
std::optional<std::string> clone_optional_str(std::optional<std::string_view> s);
inline core::JsonValue clone_json_value(const core::JsonValue& v) { return v; }

// {"<metadata_key>": {"promptFeedback", "groundingMetadata", "urlContextMetadata",
// "safetyRatings", "usageMetadata", "finishMessage"}}, null where absent.
boost::json::object gemini_response_metadata(std::string_view metadata_key,
                                             const GenerateContentResponse& response,
                                             const Candidate& candidate);

// The File of a part's "inlineData" member: its "data" text as received (Base64, not decoded) and
// its "mimeType", with `metadata` as provider metadata; nothing unless both are strings. Shared by
// the whole and streamed mappings of both services.
std::optional<core::LanguageModelContent::File> inline_data_file(
    const core::JsonValue& inline_data, std::optional<core::JsonValue> metadata);

// {key: {"thoughtSignature": S}} when the part's "thoughtSignature" is a string.
std::optional<core::JsonValue> signature_metadata(std::string_view metadata_key,
                                                  const core::JsonValue& part);
// {key: {"serverToolCallId": id, "serverToolType": type[, "thoughtSignature": S]}}.
core::JsonValue server_tool_metadata(std::string_view metadata_key, std::string_view id,
                                     std::string_view type, const core::JsonValue& part);
// {"outcome": O (null when absent), "output": P ("" when absent or not a string)}.
core::JsonValue code_execution_result(const core::JsonValue& result);

}  // namespace welko::providers::google
