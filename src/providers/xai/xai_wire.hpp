#pragma once
// Wire records of the xAI chat service: a whole reply (XaiChatResponse) and one stream chunk
// (XaiStreamChunk), both with the usage records, which are also written back as JSON for the raw
// usage of a result.
//
// Readers take an already parsed JSON value (failures carry no position) and yield the record or
// an InvalidResponseData CoreError with the reader's text ("missing field `role`", "invalid type:
// null, expected struct XaiDelta", "invalid length 0, expected struct XaiChoice with 2 elements").
// Members they do not name are skipped; an optional member that is missing or null is absent; a
// record may also come as a JSON array of its members in declaration order. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/result.hpp"

namespace welko::providers::xai {

struct XaiFunctionCallResponse {
  std::string name;
  std::string arguments;  // JSON text as the service sent it
};

struct XaiToolCallResponse {
  std::string id;
  XaiFunctionCallResponse function;
};

struct XaiMessageResponse {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<XaiToolCallResponse>> tool_calls;
  // Said in place of the answer when the model declines; read from the object form only.
  std::optional<std::string> refusal;
};

struct XaiChoice {
  XaiMessageResponse message;
  std::optional<std::string> finish_reason;
  // The entries asked for with "logprobs" ({"content": [...], "refusal": [...]}, the OpenAI form),
  // as received; read from the object form only.
  std::optional<core::JsonValue> logprobs;
};

struct XaiPromptTokensDetails {
  std::optional<std::uint32_t> text_tokens;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> image_tokens;
  std::optional<std::uint32_t> cached_tokens;
};

struct XaiCompletionTokensDetails {
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;
};

struct XaiUsageResponse {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<XaiPromptTokensDetails> prompt_tokens_details;
  std::optional<XaiCompletionTokensDetails> completion_tokens_details;
};

struct XaiChatResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> created;  // seconds since the Unix epoch
  std::optional<std::vector<XaiChoice>> choices;
  std::optional<XaiUsageResponse> usage;
  std::optional<std::vector<std::string>> citations;  // URLs
  std::optional<std::string> code;
  std::optional<std::string> error;
};

struct XaiDeltaFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct XaiDeltaToolCall {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<XaiDeltaFunction> function;
};

struct XaiDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<XaiDeltaToolCall>> tool_calls;
  std::optional<std::string> refusal;  // a piece of a refusal; object form only
};

struct XaiStreamChoice {
  XaiDelta delta;  // empty when missing; null fails
  std::optional<std::string> finish_reason;
  std::optional<core::JsonValue> index;  // as written: see core::is_first_choice
  // This piece's logprob entries, as XaiChoice's; read from the object form only.
  std::optional<core::JsonValue> logprobs;
};

struct XaiStreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> created;
  std::vector<XaiStreamChoice> choices;  // empty when missing; null fails
  std::optional<XaiUsageResponse> usage;
  std::optional<std::vector<std::string>> citations;
};

[[nodiscard]] core::Result<XaiChatResponse> read_xai_chat_response(const core::JsonValue& value);
[[nodiscard]] core::Result<XaiStreamChunk> read_xai_stream_chunk(const core::JsonValue& value);
[[nodiscard]] core::Result<XaiUsageResponse> read_xai_usage(const core::JsonValue& value);

// The usage record as a JSON object with all five members in order, absent counts and details as
// null, each details record with all four of its members. Members the service sent that the record
// does not name are not written. Cannot fail.
core::JsonValue write_xai_usage(const XaiUsageResponse& usage);

}  // namespace welko::providers::xai
