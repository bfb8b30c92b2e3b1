#pragma once
// The OpenAI "chat.completion.chunk" stream of one streamed generation: a part stream in, a chunk
// stream out. Ids, finish reasons, data URLs and usage follow openai_output.hpp.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/runtime/async_stream.hpp"
#include "engine/openai_output/openai_output.hpp"

namespace welko::engine {

struct ChatCompletionFunctionDelta {
  std::optional<std::string> name;       // left out when absent
  std::optional<std::string> arguments;  // left out when absent
};

struct ChatCompletionToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;    // left out when absent
  std::optional<std::string> type;  // left out when absent
  ChatCompletionFunctionDelta function;
};

// Every member left out when absent; a delta with none is written {}.
struct ChatCompletionDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ChatCompletionToolCallDelta>> tool_calls;
};

struct ChatCompletionChunkChoice {
  std::uint32_t index = 0;
  ChatCompletionDelta delta;
  std::optional<std::string> finish_reason;  // null when absent
  std::optional<core::JsonValue> logprobs;   // left out when absent; never set by the stream
};

struct ChatCompletionChunk {
  std::string id;
  std::string object = "chat.completion.chunk";
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChunkChoice> choices;  // exactly one in every chunk made here
  std::optional<ChatCompletionUsage> usage;        // left out when absent
};

// The chunk stream of one streamed generation (chat_completion_chunks).
class ChatCompletionChunkStream : public core::AsyncStream<ChatCompletionChunk> {
 public:
  // Ends the stream for `error` as an error item of the part stream would, for a reader that
  // failed on the way (memory ran out while it handled a chunk): the part stream is dropped
  // unread, chunks not yet handed out are dropped, and the next items are an "[error] ..."
  // content chunk and the final chunk, then the end. Made also when the final chunk was made
  // already (it was not delivered). Throws std::bad_alloc; the part stream is dropped all
  // the same.
  virtual void fail(const core::CoreError& error) = 0;
};

using ChatCompletionChunkStreamPtr = std::unique_ptr<ChatCompletionChunkStream>;

// Wraps `parts` (taken over) into the chunk stream. Nothing happens until the first next(): the
// id (one fetch-and-add of the shared id counter) and the creation time are taken then. The stream
// never yields an error: an error item becomes an "[error] ..." content chunk followed by the final
// chunk and the end; an Error part becomes such a chunk and the stream goes on. It ends after the
// final chunk of a Finish part (the part stream is dropped then, unread), after an error item, or
// when the part stream ends (with a final chunk when none was made). `include_usage` puts the
// Finish part's usage on the final chunk; `include_reasoning` turns reasoning deltas into
// reasoning_content chunks (otherwise they make nothing). One reader at a time; the stream may
// move between threads; dropping it drops the part stream.
ChatCompletionChunkStreamPtr chat_completion_chunks(core::StreamPartStreamPtr parts,
                                                    std::string model_id, bool include_usage,
                                                    bool include_reasoning);

// The two chunks that end a chunk stream for `error` (an "[error] ..." content chunk, then the
// final chunk, finish reason "stop" as after an error item), under a new id and the current time,
// for `model_id`: for a stream whose own chunk stream is gone. Appended to `out`. Throws
// std::bad_alloc.
void append_error_end_chunks(const core::CoreError& error, std::string model_id,
                             std::deque<ChatCompletionChunk>& out);

// Compact JSON text of one chunk. Cannot fail.
std::string serialize_chat_completion_chunk(const ChatCompletionChunk& chunk);

}  // namespace welko::engine
