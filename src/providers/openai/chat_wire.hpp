#pragma once
// Wire records of the chat-completions protocol as the adapter reads them: a whole response
// (ChatCompletionResponse) and one stream payload (StreamChunk), both with UsageResponse.
//
// Each reader takes an already parsed JSON value, consumes it (strings, lists and raw members are
// moved out) and yields the record or an InvalidResponseData CoreError whose message is the reader
// text ("missing field `usage`", "invalid type: null, expected struct UsageResponse", ...).
// Readers skip members they do not name and are strict about the types of those they do; a record
// may also come as a JSON array of its members in declaration order. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "core/result.hpp"

namespace welko::providers::openai {

struct FunctionCallResponse {
  std::string name;
  std::string arguments;  // JSON text as the service sent it; empty when the key is missing
};

struct ToolCallResponse {
  std::string id;
  FunctionCallResponse function;
};

struct PromptTokensDetails {
  std::optional<std::uint32_t> cached_tokens;
  // Also read as "cache_creation_input_tokens"; both keys in one object fail as a duplicate.
  std::optional<std::uint32_t> cache_write_tokens;
};

struct CompletionTokensDetails {
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;
};

struct UsageResponse {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<std::uint32_t> cached_tokens;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  std::optional<CompletionTokensDetails> completion_tokens_details;
};

struct MessageResponse {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCallResponse>> tool_calls;
  std::optional<std::vector<core::JsonValue>> annotations;
  // Said in place of the answer when the model declines; read from the object form only.
  std::optional<std::string> refusal;
};

struct Choice {
  MessageResponse message;
  std::optional<std::string> finish_reason;
  std::optional<core::JsonValue> logprobs;
};

struct ChatCompletionResponse {
  std::string id;
  std::string model;
  std::optional<std::uint64_t> created;
  std::vector<Choice> choices;
  UsageResponse usage;
};

struct DeltaFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct DeltaToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<DeltaFunction> function;
};

struct Delta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<DeltaToolCall>> tool_calls;
  std::optional<std::vector<core::JsonValue>> annotations;
  std::optional<std::string> refusal;  // a piece of a refusal; object form only
};

struct StreamChoice {
  Delta delta;
  std::optional<std::string> finish_reason;
  std::optional<core::JsonValue> logprobs;
  // Which of the answers (n > 1) this piece belongs to, as written: see core::is_first_choice.
  std::optional<core::JsonValue> index;
};

struct XGroq {
  std::optional<UsageResponse> usage;
};

struct StreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::uint64_t> created;
  std::vector<StreamChoice> choices;
  std::optional<UsageResponse> usage;
  std::optional<XGroq> x_groq;
};

[[nodiscard]] core::Result<ChatCompletionResponse> read_chat_completion_response(
    core::JsonValue& v);

// A whole response read straight from its text, with its "usage" member as received.
struct ChatCompletionText {
  ChatCompletionResponse response;
  core::JsonValue raw_usage;
};
// The plain shape only: the records as objects, each named member once, the whole text valid JSON.
// Nullopt for anything else, failures included: parse the text and use
// read_chat_completion_response, which then gives what this would have (or the error). Whatever
// this reads, the tree route reads the same. Pure; any thread.
[[nodiscard]] std::optional<ChatCompletionText> read_chat_completion_text(std::string_view body);
// As read_chat_completion_text, except that a long first-choice message content without escapes (at
// least 64 KiB and half the reply) is not copied: `body`'s own buffer becomes it (its bytes moved
// to the start), and `body` is left empty. `body` is unchanged when this returns nullopt.
[[nodiscard]] std::optional<ChatCompletionText> take_chat_completion_text(std::string& body);
[[nodiscard]] core::Result<StreamChunk> read_stream_chunk(core::JsonValue& v);
// One stream chunk read straight from its text, on the same terms as read_chat_completion_text:
// the plain shape only, read as read_stream_chunk reads its tree, else nullopt (failures
// included). It also declines a chunk with an "error" member, a "usage" other than null or an
// "x_groq" member: those go the tree route, which keeps such members as received. Pure; any
// thread.
[[nodiscard]] std::optional<StreamChunk> read_stream_chunk_text(std::string_view data);
[[nodiscard]] core::Result<UsageResponse> read_usage_response(core::JsonValue& v);

}  // namespace welko::providers::openai
