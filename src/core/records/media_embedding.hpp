#pragma once
// Embedding and reranking records: the call options read from the caller's JSON text and the
// results written as compact JSON text. Options are only read and results only written.
//
// Readers: an object (exact keys, unknown keys skipped with their value, a repeated key "duplicate
// field `k`", a missing or null optional member is absent) or an array of every member value in
// member order; only whitespace may follow. Failures are those of json::from_text (JsonParse for
// malformed text, InvalidResponseData for a wrong shape, " at line L column C" appended). The
// abort signal is never set by a reader. Pure; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"

namespace welko::core {

struct EmbeddingCallOptions {
  std::vector<std::string> values;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<HeaderMap> headers;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

// The documents of a reranking call, all of one kind.
struct RerankingDocuments {
  struct Text {
    std::vector<std::string> values;
  };
  struct Object {
    std::vector<JsonValue> values;
  };
  std::variant<Text, Object> value;
};

struct RerankingCallOptions {
  RerankingDocuments documents;
  std::string query;
  std::optional<std::uint32_t> top_n;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<HeaderMap> headers;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

struct EmbeddingUsage {
  std::uint32_t tokens = 0;
};

struct EmbeddingResponseInfo {
  std::optional<HeaderMap> headers;
  std::optional<JsonValue> body;
};

struct EmbeddingResult {
  std::vector<std::vector<float>> embeddings;
  std::optional<EmbeddingUsage> usage;
  std::optional<ProviderOptionsMap> provider_metadata;
  std::optional<EmbeddingResponseInfo> response;
  std::vector<Warning> warnings;
};

struct RankedDocument {
  std::uint32_t index = 0;
  double relevance_score = 0;
};

struct RerankingResponseInfo {
  std::optional<std::string> id;
  std::optional<std::string> timestamp;
  std::optional<std::string> model_id;
  std::optional<HeaderMap> headers;
  std::optional<JsonValue> body;
};

struct RerankingResult {
  std::vector<RankedDocument> ranking;
  std::optional<ProviderOptionsMap> provider_metadata;
  std::optional<std::vector<Warning>> warnings;  // null when absent, [] when empty
  std::optional<RerankingResponseInfo> response;
};

bool read(json::Reader& r, EmbeddingCallOptions& out);
// {"Text":{"values":[...]}} or {"Object":{"values":[...]}} (or the variant content as a one-value
// array); "unknown variant `x`, expected `Text` or `Object`"; a bare variant name "invalid type:
// unit variant, expected struct variant"; any other shape "expected value".
bool read(json::Reader& r, RerankingDocuments& out);
bool read(json::Reader& r, RerankingCallOptions& out);

Result<EmbeddingCallOptions> read_embedding_call_options(std::string_view text);
Result<RerankingCallOptions> read_reranking_call_options(std::string_view text);
Result<RerankingDocuments> read_reranking_documents(std::string_view text);

// Compact JSON, members always written in record order (absent ones as null). Cannot fail.
std::string serialize_embedding_result(const EmbeddingResult& result);
std::string serialize_reranking_result(const RerankingResult& result);

}  // namespace welko::core
