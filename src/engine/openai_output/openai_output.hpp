#pragma once
// The OpenAI "chat.completion" form of a finished text generation, and the rules it shares with
// the chunk stream (openai_chunk_stream.hpp): ids, finish reasons, data URLs and usage.
// Records are plain data written as compact JSON with keys in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/content_part.hpp"
#include "core/records/finish_reason.hpp"
#include "core/records/record_types.hpp"
#include "core/records/text_results.hpp"
#include "core/records/usage.hpp"

namespace welko::engine {

struct ChatPromptTokensDetails {
  std::uint32_t cached_tokens = 0;
  std::optional<std::uint32_t> cache_write_tokens;  // left out when absent
};

struct ChatCompletionTokensDetails {
  std::optional<std::uint32_t> reasoning_tokens;  // left out when absent ({} then)
};

struct ChatCompletionUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<ChatPromptTokensDetails> prompt_tokens_details;          // left out when absent
  std::optional<ChatCompletionTokensDetails> completion_tokens_details;  // left out when absent
};

struct ChatCompletionFunction {
  std::string name;
  std::string arguments;  // JSON text
};

struct ChatCompletionToolCall {
  std::string id;
  std::string type = "function";
  ChatCompletionFunction function;
};

struct ChatCompletionMessage {
  std::string role = "assistant";
  std::optional<std::string> content;                             // null when absent
  std::optional<std::string> reasoning_content;                   // left out when absent
  std::optional<std::vector<ChatCompletionToolCall>> tool_calls;  // left out when absent
  std::optional<std::vector<core::JsonValue>> annotations;        // left out when absent
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatCompletionMessage message;
  std::optional<std::string> finish_reason;  // null when absent
  std::optional<core::JsonValue> logprobs;   // left out when absent
};

struct ChatCompletion {
  std::string id;
  std::string object = "chat.completion";
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  ChatCompletionUsage usage;
  std::optional<std::string> system_fingerprint;  // left out when absent; never set by the builder
};

// A fresh id: "chatcmpl-", then the wall-clock seconds and a process-wide counter (one atomic
// fetch-and-add per id, starting at 0), each in lower-case hex padded to at least 12 digits and
// never cut. Thread-safe; concurrent ids never share a counter value.
std::string new_chat_completion_id();

// Seconds since the Unix epoch from the wall clock; 0 before the epoch.
std::uint64_t unix_seconds_now();

// "stop", "length", "content_filter", "tool_calls"; "error" maps to "stop"; "other" to its raw text
// when present, else "stop". Pure.
std::string map_finish_reason_openai(const core::FinishReason& reason);

// The text standing for a generated file: "data:{media};base64,{data}" for inline data (Base64 text
// as held, bytes encoded with padding), the URL or text unchanged, a reference map as compact JSON
// object text. Pure.
std::string data_url(const core::FileData& data, std::string_view media_type);

// The OpenAI usage of a provider-neutral Usage: totals (0 when unknown), their sum (saturating at
// the 32-bit maximum),
// prompt details with cached_tokens (0 when unknown) and cache_write_tokens when known, completion
// details with reasoning_tokens when known. Pure.
ChatCompletionUsage map_usage_openai(const core::Usage& usage);

// Builds the chat.completion object of one generate call from the model's own result
// (`result.raw`) and the model's id (used when the response names no model). Reads the wall clock
// and, when the response has no id, the id counter. Never fails; callable from any thread.
ChatCompletion build_chat_completion(const core::GenerateTextResult& result,
                                     std::string_view model_id);
// The same from the model's answer itself (core_generate_unfolded_text), which it may take texts
// from: a long reply's text becomes the content without a copy.
ChatCompletion build_chat_completion(core::DoGenerateResult&& answer, std::string_view model_id);

// Compact JSON text. Cannot fail.
void write_chat_completion_usage(core::json::JsonWriter& w, const ChatCompletionUsage& usage);

// The envelope that a chat.completion and a chat.completion.chunk share. The first opens the
// object, writes "id", "object", "created" and "model" and leaves the "choices" array open; the
// second writes a choice's "finish_reason" (null when absent) and "logprobs" (left out when
// absent) and closes that choice. Cannot fail.
void begin_chat_completion_object(core::json::JsonWriter& w, std::string_view id,
                                  std::string_view object, std::uint64_t created,
                                  std::string_view model);
void end_chat_choice(core::json::JsonWriter& w, const std::optional<std::string>& finish_reason,
                     const std::optional<core::JsonValue>& logprobs);
std::string serialize_chat_completion(const ChatCompletion& completion);
// The same text with its long strings left out as holes (core::json::SplicedJson), which point
// into `completion`: it must outlive `out`'s use of them.
void serialize_chat_completion(const ChatCompletion& completion, core::json::SplicedJson& out);

}  // namespace welko::engine
