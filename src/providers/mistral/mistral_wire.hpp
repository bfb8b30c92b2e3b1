#pragma once
// Wire records of the Mistral chat service: the whole answer of a generate call
// (mistral::ChatCompletionResponse, read from the body text) and one stream chunk
// (mistral::StreamChunk, read from an event's already parsed data), with the usage record that
// both carry and that is written back as the raw usage of a result.
//
// Readers: members by exact key in any order, unknown keys skipped, a repeated key fails
// ("duplicate field `usage`"), a missing required member fails ("missing field `choices`"),
// optional members missing or null are absent; a record may also be a JSON array of its members
// in declaration order. Failures are JsonParse for text that is not JSON and InvalidResponseData
// for the wrong shape, with the reader's text (and " at line L column C" when read from text).
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/result.hpp"

namespace welko::providers::mistral {

struct PromptTokensDetails {
  std::optional<std::uint32_t> cached_tokens;
};

struct UsageResponse {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<std::uint32_t> num_cached_tokens;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  // A member of its own, not another name for the one above: both may come, each is kept.
  std::optional<PromptTokensDetails> prompt_token_details;
};

struct FunctionCallResponse {
  std::string name;
  std::string arguments;  // "" when missing
};

struct ToolCallResponse {
  std::string id;
  FunctionCallResponse function;
};

struct MessageResponse {
  std::string role;
  std::optional<core::JsonValue> content;  // a string or a list of content items, as received
  std::optional<std::vector<ToolCallResponse>> tool_calls;
};

struct Choice {
  MessageResponse message;
  std::optional<std::string> finish_reason;
};

struct ChatCompletionResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> created;
  std::vector<Choice> choices;
  UsageResponse usage;
};

struct DeltaFunction {
  std::string name;
  std::string arguments;  // required, unlike FunctionCallResponse
};

struct DeltaToolCall {
  std::string id;
  DeltaFunction function;
};

struct Delta {
  std::optional<core::JsonValue> content;
  std::optional<std::vector<DeltaToolCall>> tool_calls;
};

struct StreamChoice {
  Delta delta;  // empty when missing; null fails
  std::optional<std::string> finish_reason;
  // Which of the answers (n > 1) this piece belongs to, as written: see core::is_first_choice.
  std::optional<core::JsonValue> index;
};

struct StreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> created;
  std::vector<StreamChoice> choices;  // empty when missing; null fails
  std::optional<UsageResponse> usage;
};

// Only whitespace may follow the value.
[[nodiscard]] core::Result<ChatCompletionResponse> read_chat_completion_response(
    std::string_view text);
[[nodiscard]] core::Result<StreamChunk> read_stream_chunk(const core::JsonValue& value);

// All six members in declaration order, absent counts as null, a details record as
// {"cached_tokens": n|null} or null. Members the record does not name are not written. Cannot fail.
core::JsonValue write_mistral_usage(const UsageResponse& usage);

}  // namespace welko::providers::mistral
