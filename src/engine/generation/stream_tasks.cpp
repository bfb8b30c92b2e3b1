#include "engine/generation/stream_tasks.hpp"

#include <cstddef>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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

// The texts of the six block parts begin so: core::serialize_stream_part writes the part's name,
// then its id first. A delta (most parts) is told apart at its name's first letters.
struct BlockPart {
  std::string_view prefix;
  OpenBlocks::Kind kind;
  bool start;
};
constexpr BlockPart kBlockParts[] = {
    {R"({"TextStart":{"id":")", OpenBlocks::Kind::Text, true},
    {R"({"TextEnd":{"id":")", OpenBlocks::Kind::Text, false},
    {R"({"ReasoningStart":{"id":")", OpenBlocks::Kind::Reasoning, true},
    {R"({"ReasoningEnd":{"id":")", OpenBlocks::Kind::Reasoning, false},
    {R"({"ToolInputStart":{"id":")", OpenBlocks::Kind::ToolInput, true},
    {R"({"ToolInputEnd":{"id":")", OpenBlocks::Kind::ToolInput, false},
};

// The end part's text around its id, as core::serialize_stream_part writes an end part with no
// provider metadata (a reasoning end writes that member as null).
struct EndText {
  std::string_view before;
  std::string_view after;
};
constexpr EndText kEndTexts[] = {
    {R"({"TextEnd":{"id":")", R"("}})"},
    {R"({"ReasoningEnd":{"id":")", R"(","provider_metadata":null}})"},
    {R"({"ToolInputEnd":{"id":")", R"("}})"},
};

// The JSON-escaped id at the start of `rest` (up to its closing quote), or nullopt.
std::optional<std::string_view> escaped_id(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
    } else if (rest[i] == '"') {
      return rest.substr(0, i);
    }
  }
  return std::nullopt;
}

}  // namespace

OpenBlocks::Change OpenBlocks::change_for(std::string_view part_text) {
  Change change;
  if (part_text.size() < 3 || (part_text[2] != 'T' && part_text[2] != 'R')) return change;
  // Most parts are deltas ("TextDelta"): only a tag that ends in "Start" or "End" is looked up.
  const std::size_t tag_end = part_text.find('"', 2);
  if (tag_end == std::string_view::npos || tag_end < 4) return change;
  if (part_text[tag_end - 1] != 't' && part_text[tag_end - 1] != 'd') return change;
  for (const BlockPart& b : kBlockParts) {
    if (!part_text.starts_with(b.prefix)) continue;
    const std::optional<std::string_view> id = escaped_id(part_text.substr(b.prefix.size()));
    if (!id) return change;
    if (b.start) {
      if (open_.size() == open_.capacity()) open_.reserve(open_.empty() ? 4 : 2 * open_.size());
      change.op = Change::Op::Open;
      change.kind = b.kind;
      change.id.assign(*id);
      return change;
    }
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].kind == b.kind && open_[i].id == *id) {
        change.op = Change::Op::Close;
        change.index = i;
        return change;
      }
    }
    return change;
  }
  return change;
}

void OpenBlocks::apply(Change&& change) noexcept {
  switch (change.op) {
    case Change::Op::None:
      break;
    case Change::Op::Open:
      // No allocation: change_for made the room.
      open_.push_back(Block{change.kind, std::move(change.id)});
      break;
    case Change::Op::Close:
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(change.index));
      break;
  }
}

void OpenBlocks::append_ends(std::vector<std::string>& out) const {
  for (const Block& b : open_) {
    const EndText& end = kEndTexts[static_cast<std::size_t>(b.kind)];
    std::string text = take_item_buffer();
    text.append(end.before).append(b.id).append(end.after);
    out.push_back(std::move(text));
  }
}

namespace {

using core::StreamPart;

// How far a task got, for what its failure must look like to the reader.
struct TaskProgress {
  bool opened = false;      // the model's stream is open: memory that runs out is the response's
  bool sent_any = false;    // the reader has an item: a failure is no longer raised, but ends it
  bool finished = false;    // the Finish part (or final chunk) is sent: nothing is missing
  bool error_sent = false;  // an Error part is sent: the stream's ending has begun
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

// Appends the texts that end a parts stream for `error`: an Error part (unless one has gone
// already), the ends of the blocks in `open` (when given), and a Finish part whose reason is
// "error". Throws std::bad_alloc.
void append_parts_end(const core::CoreError& error, bool error_sent, const OpenBlocks* open,
                      std::vector<std::string>& out) {
  if (!error_sent) out.push_back(part_text(StreamPart(StreamPart::Error{error})));
  if (open != nullptr) open->append_ends(out);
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
    std::string text = part_text(part);
    // What the part does to the open blocks is made ready before it goes (a failure to note it
    // then fails a stream that never saw it), and applied once it has gone (a part that never
    // reached the reader started or ended nothing for it).
    OpenBlocks::Change change = open.change_for(text);
    if (!co_await sender.send(StreamItem(std::move(text)))) break;
    open.apply(std::move(change));
    progress.sent_any = true;
    if (std::holds_alternative<StreamPart::Finish>(part.value)) progress.finished = true;
    if (std::holds_alternative<StreamPart::Error>(part.value)) progress.error_sent = true;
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
    append_parts_end(error, progress.error_sent, &open, texts);
    for (std::string& text : texts) {
      if (!co_await sender.send(StreamItem(std::move(text)))) co_return;
    }
    made = true;
  } catch (...) {
  }
  // With no memory for the ending, the error goes last as it is, and the reader ends the stream
  // from what it handed out (the blocks still open, and an Error part only if none went).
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
                        bool error_sent, const OpenBlocks* open, std::vector<std::string>& out) {
  if (form == StreamForm::Parts) {
    append_parts_end(error, error_sent, open, out);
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
