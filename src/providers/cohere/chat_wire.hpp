#pragma once
// Wire records of Cohere's v2 chat as the adapter reads them: a whole answer (ChatResponse) and
// the data of one streamed event (StreamEvent); TokenPair is shared by both and is the only one
// written back (as the raw usage of a result).
//
// Read from JSON text with the system's reader: members by exact key, unknown ones skipped, a
// repeated key "duplicate field `k`", a missing required one "missing field `k`", optional
// members missing or null are absent, counts are u32; a record may also come as an array of its
// members in declaration order. Failures carry " at line L column C" and become JsonParse (syntax)
// or InvalidResponseData (shape). Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/record_types.hpp"
#include "core/result.hpp"

namespace welko::providers::cohere {

struct TokenPair {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// One content item of an answer, tagged by "type" ("text" or "thinking"; anywhere in the object).
struct ContentText {
  std::string text;
};
struct ContentThinking {
  std::string thinking;
};
using ContentItem = std::variant<ContentText, ContentThinking>;

struct FunctionCallResponse {
  std::string name;
  std::string arguments;  // JSON text; an object in its place fails the read
};

struct ToolCallResponse {
  std::string id;
  FunctionCallResponse function;
};

struct MessageResponse {
  std::string role;
  std::optional<std::vector<ContentItem>> content;
  std::optional<std::string> tool_plan;
  std::optional<std::vector<ToolCallResponse>> tool_calls;
  std::optional<std::vector<core::JsonValue>> citations;  // each kept as it came
};

struct UsageResponse {
  std::optional<TokenPair> billed_units;  // read, never used
  TokenPair tokens;
};

struct ChatResponse {
  std::optional<std::string> generation_id;  // the v1 name of the reply's id
  MessageResponse message;
  std::string finish_reason;
  UsageResponse usage;
  std::optional<std::string> id;  // the reply's id in v2
};

struct StreamUsage {
  TokenPair tokens;
};

struct StreamMessage {
  std::optional<core::JsonValue> content;     // raw: an object, or anything else
  std::optional<core::JsonValue> tool_calls;  // raw
  std::optional<std::string> tool_plan;
  std::optional<std::string> role;
  std::optional<core::JsonValue> citations;  // raw: the one citation of a "citation-start"
};

struct StreamDelta {
  std::optional<StreamMessage> message;
  std::optional<std::string> finish_reason;
  std::optional<StreamUsage> usage;
};

struct StreamEvent {
  std::string type;
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<StreamDelta> delta;
};

// One value in the whole text (only white space may follow: "trailing characters").
[[nodiscard]] core::Result<ChatResponse> read_cohere_chat_response(std::string_view text);
[[nodiscard]] core::Result<StreamEvent> read_cohere_stream_event(std::string_view text);

// {"input_tokens":n,"output_tokens":n}.
core::JsonValue token_pair_to_value(const TokenPair& pair);

}  // namespace welko::providers::cohere
