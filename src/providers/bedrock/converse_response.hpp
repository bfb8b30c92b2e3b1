#pragma once
// The records a Converse response body is read into, and the usage record the stream's "metadata"
// events carry. Members keep the service's camelCase names; members not named here are skipped.
// A record reads from an object or from an array of its members in order (a shorter array leaves
// the rest at their defaults). Pure; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/records/record_types.hpp"
#include "core/result.hpp"

namespace welko::providers::bedrock {

struct BedrockToolUse {
  std::string toolUseId;  // empty when missing; null is a type error
  std::string name;       // empty when missing; null is a type error
  core::JsonValue input;  // as received; null when missing
};

struct BedrockContentBlock {
  std::optional<std::string> text;
  std::optional<BedrockToolUse> toolUse;
  std::optional<core::JsonValue> reasoningContent;  // as received
  // {"content":[{"text":...}],"citations":[...]}, as received: answer text with its citations,
  // sent in place of a "text" block when the request turns citations on.
  std::optional<core::JsonValue> citationsContent;
};

struct BedrockMessage {
  std::string role;  // required
  std::vector<BedrockContentBlock> content;
};

struct BedrockOutput {
  std::optional<BedrockMessage> message;
};

struct BedrockUsage {
  std::optional<std::uint32_t> inputTokens;
  std::optional<std::uint32_t> outputTokens;
  std::optional<std::uint32_t> totalTokens;
  std::optional<std::uint32_t> cacheReadInputTokens;
  std::optional<std::uint32_t> cacheWriteInputTokens;
};

struct BedrockConverseResponse {
  std::optional<BedrockOutput> output;
  std::optional<std::string> stopReason;
  std::optional<BedrockUsage> usage;
  std::optional<core::JsonValue> metrics;                        // read, not used
  std::optional<core::JsonValue> additionalModelResponseFields;  // read, not used
};

bool read(core::json::Reader& r, BedrockToolUse& out);
bool read(core::json::Reader& r, BedrockContentBlock& out);
bool read(core::json::Reader& r, BedrockMessage& out);
bool read(core::json::Reader& r, BedrockOutput& out);
bool read(core::json::Reader& r, BedrockUsage& out);
bool read(core::json::Reader& r, BedrockConverseResponse& out);

// The whole body. Errors: JsonParse for text that is no JSON (or an array form longer than its
// record), InvalidResponseData for JSON of another shape; messages end " at line L column C".
core::Result<BedrockConverseResponse> read_converse_response(std::string_view body);

// {"inputTokens","outputTokens","totalTokens","cacheReadInputTokens","cacheWriteInputTokens"}:
// all five, in this order, null when absent.
core::JsonValue bedrock_usage_to_value(const BedrockUsage& usage);

}  // namespace welko::providers::bedrock
