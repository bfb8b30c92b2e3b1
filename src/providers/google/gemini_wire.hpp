#pragma once
// Wire records of the generateContent protocol as the Gemini and Vertex adapters read them: a
// whole answer (GenerateContentResponse), one stream event (StreamChunk), and their pieces.
//
// Lenient: every member is optional, unknown members are skipped, a null member is absent (except
// the whole answer's "candidates", which must be a list when given), a record may also come as an
// array of its members in declaration order. Free-form parts (candidate parts, safety ratings,
// grounding and URL-context metadata, prompt feedback) stay raw JSON. Failures carry the JSON
// reader's texts ("invalid type: null, expected a sequence at line 1 column 18", "duplicate field
// `responseId`", ...). Pure; any thread.

#include <boost/json/monotonic_resource.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/records/record_types.hpp"
#include "core/result.hpp"

namespace welko::providers::google {

struct TokenDetail {
  std::optional<std::string> modality;
  std::optional<std::uint32_t> token_count;
};

struct GoogleUsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> total_token_count;
  std::optional<std::uint32_t> cached_content_token_count;
  std::optional<std::uint32_t> thoughts_token_count;
  std::optional<std::string> traffic_type;
  std::optional<std::string> service_tier;
  std::optional<std::vector<TokenDetail>> prompt_tokens_details;
  std::optional<std::vector<TokenDetail>> candidates_tokens_details;
};

struct CandidateContent {
  std::optional<std::vector<core::JsonValue>> parts;  // as received, null elements included
  std::optional<std::string> role;
};

struct Candidate {
  std::optional<CandidateContent> content;
  std::optional<std::string> finish_reason;
  std::optional<std::string> finish_message;
  std::optional<std::vector<core::JsonValue>> safety_ratings;
  std::optional<core::JsonValue> grounding_metadata;
  std::optional<core::JsonValue> url_context_metadata;
  std::optional<std::int32_t> index;
};

struct GenerateContentResponse {
  // Where the candidates' parts are built (set by deserialize_generate_content_response). Declared
  // first so it is released last: the parts borrow it, so a Candidate must not outlive the
  // response it was read from.
  std::shared_ptr<boost::json::monotonic_resource> parts_arena;
  std::optional<std::string> response_id;
  std::vector<Candidate> candidates;  // missing: empty; null: a shape failure
  std::optional<GoogleUsageMetadata> usage_metadata;
  std::optional<core::JsonValue> prompt_feedback;
  std::optional<std::string> model_version;
};

struct StreamChunk {
  std::optional<std::string> response_id;
  std::optional<std::vector<Candidate>> candidates;  // missing or null: absent
  std::optional<GoogleUsageMetadata> usage_metadata;
  std::optional<core::JsonValue> prompt_feedback;
  std::optional<std::string> model_version;
};

// Record readers over any source of the JSON reader.
bool read(core::json::Reader& r, TokenDetail& out);
bool read(core::json::Reader& r, GoogleUsageMetadata& out);
bool read(core::json::Reader& r, CandidateContent& out);
bool read(core::json::Reader& r, Candidate& out);
bool read(core::json::Reader& r, GenerateContentResponse& out);
bool read(core::json::Reader& r, StreamChunk& out);

// The whole body of a generateContent answer, read in one pass with no intermediate tree; only
// whitespace may surround the value. The candidates' parts are built in the record's arena: copy a
// part's member out (assigning it to a value of the default storage copies) to keep it beyond the
// record. Errors: JsonParse
// (syntax, empty body, 128 levels of nesting, trailing characters, too many array elements),
// InvalidResponseData (shape), both positioned.
[[nodiscard]] core::Result<GenerateContentResponse> deserialize_generate_content_response(
    std::string_view body);

// One stream event read from a parsed value (failures carry no position; a repeated key cannot
// occur; too many array elements is "invalid length N, expected fewer elements in array").
[[nodiscard]] core::Result<StreamChunk> deserialize_gemini_stream_chunk(
    const core::JsonValue& value);

// One event's data text as a chunk: what parsing it into a value and reading that value gives
// (JsonParse for text that is no JSON value, InvalidResponseData for the wrong shape), read
// straight from the text when that succeeds, so the common case builds no tree.
[[nodiscard]] core::Result<StreamChunk> parse_gemini_stream_chunk(std::string_view data);

// All nine keys in declaration order, absent members as null; detail lists as arrays of
// {"modality","tokenCount"}. Never fails.
core::JsonValue gemini_usage_metadata_to_value(const GoogleUsageMetadata& usage);

}  // namespace welko::providers::google
