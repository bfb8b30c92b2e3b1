#include "engine/generation/stream_tasks.hpp"

#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/out_of_memory.hpp"
#include "core/records/stream_part.hpp"
#include "core/runtime/thread_owned.hpp"
#include "engine/generation/text_streaming.hpp"
#include "engine/openai_output/openai_chunk_stream.hpp"

namespace welko::engine {

namespace {
// Each text goes into a buffer of its own: the channel takes it over.
constexpr std::size_t kItemBufferBytes = 128;

// The recycled buffers of this thread. Per thread, so that taking and handing back cost no lock
// and no shared cache line: a stream driven by its reader takes and frees on one thread, and
// streams on many threads would otherwise contend here for every item. A fixed array, so that
// giving a buffer back never allocates and never throws (it runs where an item's str is already
// made, and must not lose it). A ThreadOwned (freed when the thread ends), not a thread_local
// with a destructor, which glibc would register on the thread's first use with an allocation that
// ends the process when it fails (core/runtime/thread_owned.hpp).
struct ItemBufferPool {
  std::string buffers[kRecycledItemBuffers];
  std::size_t count = 0;
};

constinit thread_local core::ThreadOwned<ItemBufferPool> t_item_buffers;

}  // namespace

std::string take_item_buffer() {
  std::string text;
  ItemBufferPool* pool = t_item_buffers.find();
  if (pool != nullptr && pool->count > 0) text.swap(pool->buffers[--pool->count]);
  if (text.capacity() < kItemBufferBytes) text.reserve(kItemBufferBytes);
  return text;
}

void recycle_item_buffer(std::string&& text) noexcept {
  if (text.capacity() < kItemBufferBytes || text.capacity() > kRecycledItemBufferBytes) return;
  // No pool yet, nor room for one: the buffer is simply freed.
  ItemBufferPool* pool = t_item_buffers.try_get();
  if (pool == nullptr || pool->count >= kRecycledItemBuffers) return;
  text.clear();
  pool->buffers[pool->count++].swap(text);
}

namespace {

using core::StreamPart;

// How far a task got, for what its failure must look like to the reader.
struct TaskProgress {
  bool opened = false;    // the model's stream is open: memory that runs out is the response's
  bool sent_any = false;  // the reader has an item: a failure is no longer raised, but ends it
  bool finished = false;  // the Finish part (or final chunk) is sent: nothing is missing
};

// The blocks (text, reasoning, tool input) that sent parts started and did not end, in the order
// they started: a stream ended by a failure ends them, as a service's own failure does.
class OpenBlocks {
 public:
  // Notes a part that was sent. Throws std::bad_alloc (the block goes unnoted).
  void note(const StreamPart& part) {
    std::visit(
        [this](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, StreamPart::TextStart>) {
            open_.push_back({Kind::Text, p.id});
          } else if constexpr (std::is_same_v<P, StreamPart::ReasoningStart>) {
            open_.push_back({Kind::Reasoning, p.id});
          } else if constexpr (std::is_same_v<P, StreamPart::ToolInputStart>) {
            open_.push_back({Kind::ToolInput, p.id});
          } else if constexpr (std::is_same_v<P, StreamPart::TextEnd>) {
            close(Kind::Text, p.id);
          } else if constexpr (std::is_same_v<P, StreamPart::ReasoningEnd>) {
            close(Kind::Reasoning, p.id);
          } else if constexpr (std::is_same_v<P, StreamPart::ToolInputEnd>) {
            close(Kind::ToolInput, p.id);
          }
        },
        part.value);
  }

  // The end part of each open block, in the order they started.
  template <class Emit>
  void for_each_end(Emit&& emit) const {
    for (const Block& b : open_) {
      switch (b.kind) {
        case Kind::Text:
          emit(StreamPart(StreamPart::TextEnd{b.id, std::nullopt}));
          break;
        case Kind::Reasoning:
          emit(StreamPart(StreamPart::ReasoningEnd{b.id, std::nullopt}));
          break;
        case Kind::ToolInput:
          emit(StreamPart(StreamPart::ToolInputEnd{b.id, std::nullopt}));
          break;
      }
    }
  }

 private:
  enum class Kind : std::uint8_t { Text, Reasoning, ToolInput };
  struct Block {
    Kind kind;
    std::string id;
  };
  void close(Kind kind, const std::string& id) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->kind == kind && it->id == id) {
        open_.erase(it);
        return;
      }
    }
  }
  std::vector<Block> open_;
};

// Closes the channel with `error` as its last item, should the task's frame be destroyed before
// its end (a completion dropped for lack of memory destroys the coroutine it would have resumed):
// without it the sender's destruction would end the stream as if it were whole. When the reader
// is gone (a dropped stream destroys the task with its context) it does nothing.
struct UnfinishedGuard {
  core::ChannelSender<StreamItem>& sender;
  bool ended = false;
  ~UnfinishedGuard() {
    if (!ended) sender.close_with(StreamItem(core::out_of_memory_error()));
  }
};

std::string part_text(const StreamPart& part) {
  std::string text = take_item_buffer();
  core::serialize_stream_part(part, text);
  return text;
}

// Appends the texts that end a parts stream for `error`: an Error part, the ends of the blocks in
// `open` (when given), and a Finish part whose reason is "error". Throws std::bad_alloc.
void append_parts_end(const core::CoreError& error, const OpenBlocks* open,
                      std::vector<std::string>& out) {
  out.push_back(part_text(StreamPart(StreamPart::Error{error})));
  if (open != nullptr) {
    open->for_each_end([&out](const StreamPart& end) { out.push_back(part_text(end)); });
  }
  out.push_back(part_text(StreamPart(StreamPart::Finish{
      core::FinishReason{core::UnifiedFinishReason::Error, std::nullopt}, {}, std::nullopt})));
}

// The error of a task that ended by an exception (std::bad_alloc when memory ran out, or a bug):
// the reader must see a failure, never a stream that ends as if complete. Never throws.
core::CoreError task_failure(std::exception_ptr e, const TaskProgress& progress) noexcept {
  return core::error_of_exception(
      e, progress.opened ? core::kResponseOutOfMemoryText : core::kRequestOutOfMemoryText);
}

// Sends every part; an error item of the part stream after a part was sent is returned, to be
// ended as a failure (the caller owns that form).
boost::asio::awaitable<std::optional<core::CoreError>> stream_parts_body(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem>& sender,
    TaskProgress& progress, OpenBlocks& open) {
  auto opened = co_await core_stream_text(*model, std::move(prompt), std::move(options));
  if (!opened.ok()) co_return std::move(opened).error();
  core::StreamPartStreamPtr stream = std::move(opened->stream);
  progress.opened = true;
  while (true) {
    std::optional<core::Result<StreamPart>> item = co_await stream->next();
    if (!item) break;
    if (!item->ok()) co_return std::move(*item).error();
    const StreamPart& part = item->value();
    if (!co_await sender.send(StreamItem(part_text(part)))) break;
    progress.sent_any = true;
    // Noted once sent: a part that never reached the reader started nothing for it.
    open.note(part);
    if (std::holds_alternative<StreamPart::Finish>(part.value)) progress.finished = true;
  }
  // Dropped in this order: the stream, then (with the frame) the model and the sender.
  stream.reset();
  co_return std::nullopt;
}

// Ends a parts stream that failed with `error` (see stream_parts_task).
boost::asio::awaitable<void> end_parts_with(core::CoreError error,
                                            core::ChannelSender<StreamItem>& sender,
                                            const TaskProgress& progress, const OpenBlocks& open) {
  if (progress.finished || sender.receiver_gone()) co_return;
  if (!progress.sent_any) {
    sender.close_with(StreamItem(std::move(error)));
    co_return;
  }
  bool made = false;
  try {
    std::vector<std::string> texts;
    append_parts_end(error, &open, texts);
    for (std::string& text : texts) {
      if (!co_await sender.send(StreamItem(std::move(text)))) co_return;
    }
    made = true;
  } catch (...) {
  }
  // With no memory for the ending, the error goes last as it is, and the reader ends the stream
  // (after an Error part already sent, that is a second one: better than a stream that seems
  // whole).
  if (!made) sender.close_with(StreamItem(std::move(error)));
}

boost::asio::awaitable<void> stream_openai_chunks_body(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem>& sender, bool include_usage,
    bool include_reasoning, TaskProgress& progress, ChatCompletionChunkStreamPtr& chunks) {
  auto opened = co_await core_stream_text(*model, std::move(prompt), std::move(options));
  if (!opened.ok()) {
    sender.close_with(StreamItem(std::move(opened).error()));
    co_return;
  }
  progress.opened = true;
  chunks = chat_completion_chunks(std::move(opened->stream), std::string(model->model_id()),
                                  include_usage, include_reasoning);
  while (auto chunk = co_await chunks->next()) {
    const bool final = !chunk->choices.empty() && chunk->choices.front().finish_reason;
    if (!co_await sender.send(StreamItem(serialize_chat_completion_chunk(*chunk)))) break;
    progress.sent_any = true;
    if (final) progress.finished = true;
  }
  chunks.reset();
}

// Ends a chunk stream that failed with `error` (see stream_openai_chunks_task).
boost::asio::awaitable<void> end_chunks_with(core::CoreError error,
                                             core::ChannelSender<StreamItem>& sender,
                                             const TaskProgress& progress,
                                             ChatCompletionChunkStreamPtr& chunks) {
  if (progress.finished || sender.receiver_gone()) co_return;
  if (!progress.sent_any || !chunks) {
    sender.close_with(StreamItem(std::move(error)));
    co_return;
  }
  bool made = false;
  try {
    chunks->fail(error);
    while (auto chunk = co_await chunks->next()) {
      if (!co_await sender.send(StreamItem(serialize_chat_completion_chunk(*chunk)))) co_return;
    }
    made = true;
  } catch (...) {
  }
  chunks.reset();
  if (!made) sender.close_with(StreamItem(std::move(error)));
}

}  // namespace

void append_failure_end(StreamForm form, const core::CoreError& error, std::string_view model_id,
                        std::vector<std::string>& out) {
  if (form == StreamForm::Parts) {
    append_parts_end(error, nullptr, out);
    return;
  }
  std::deque<ChatCompletionChunk> chunks;
  append_error_end_chunks(error, std::string(model_id), chunks);
  for (const ChatCompletionChunk& chunk : chunks) {
    out.emplace_back(serialize_chat_completion_chunk(chunk));
  }
}

// Each task calls its body inside its try: the body's frame is an allocation too, and one that
// failed outside the try would end the task by an exception, the stream as if complete. The
// failure is ended outside the handler, which cannot suspend.
boost::asio::awaitable<void> stream_parts_task(std::shared_ptr<const core::LanguageModel> model,
                                               core::ModelPrompt prompt,
                                               core::GenerateTextOptions options,
                                               core::ChannelSender<StreamItem> sender) {
  UnfinishedGuard guard{sender};
  TaskProgress progress;
  OpenBlocks open;
  std::optional<core::CoreError> failure;
  try {
    failure = co_await stream_parts_body(std::move(model), std::move(prompt), std::move(options),
                                         sender, progress, open);
  } catch (...) {
    failure = task_failure(std::current_exception(), progress);
  }
  if (failure) co_await end_parts_with(std::move(*failure), sender, progress, open);
  guard.ended = true;
}

boost::asio::awaitable<void> stream_openai_chunks_task(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem> sender, bool include_usage,
    bool include_reasoning) {
  UnfinishedGuard guard{sender};
  TaskProgress progress;
  ChatCompletionChunkStreamPtr chunks;
  std::optional<core::CoreError> failure;
  try {
    co_await stream_openai_chunks_body(std::move(model), std::move(prompt), std::move(options),
                                       sender, include_usage, include_reasoning, progress, chunks);
  } catch (...) {
    failure = task_failure(std::current_exception(), progress);
  }
  if (failure) co_await end_chunks_with(std::move(*failure), sender, progress, chunks);
  guard.ended = true;
}

}  // namespace welko::engine
