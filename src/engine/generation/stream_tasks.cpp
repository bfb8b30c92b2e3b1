#include "engine/generation/stream_tasks.hpp"

#include <exception>
#include <new>
#include <string>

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

boost::asio::awaitable<void> stream_parts_body(std::shared_ptr<const core::LanguageModel> model,
                                               core::ModelPrompt prompt,
                                               core::GenerateTextOptions options,
                                               core::ChannelSender<StreamItem>& sender) {
  auto opened = co_await core_stream_text(*model, std::move(prompt), std::move(options));
  if (!opened.ok()) {
    co_await sender.send(StreamItem(std::move(opened).error()));
    co_return;
  }
  core::StreamPartStreamPtr stream = std::move(opened->stream);
  while (true) {
    std::optional<core::Result<core::StreamPart>> item = co_await stream->next();
    if (!item) break;
    if (!item->ok()) {
      co_await sender.send(StreamItem(std::move(*item).error()));
      break;
    }
    std::string text = take_item_buffer();
    core::serialize_stream_part(item->value(), text);
    if (!co_await sender.send(StreamItem(std::move(text)))) break;
  }
  // Dropped in this order: the stream, then (with the frame) the model and the sender.
  stream.reset();
}

boost::asio::awaitable<void> stream_openai_chunks_body(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem>& sender, bool include_usage,
    bool include_reasoning) {
  auto opened = co_await core_stream_text(*model, std::move(prompt), std::move(options));
  if (!opened.ok()) {
    co_await sender.send(StreamItem(std::move(opened).error()));
    co_return;
  }
  ChatCompletionChunkStreamPtr chunks = chat_completion_chunks(
      std::move(opened->stream), std::string(model->model_id()), include_usage, include_reasoning);
  while (auto chunk = co_await chunks->next()) {
    if (!co_await sender.send(StreamItem(serialize_chat_completion_chunk(*chunk)))) break;
  }
  chunks.reset();
}

// The error item of a task that ended by an exception (std::bad_alloc when memory ran out, or a
// bug): the consumer must see a failure, never a stream that ends as if complete. Never throws.
core::CoreError task_failure(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return core::CoreError::other("out of memory");  // short enough to need no allocation
  } catch (const std::exception& ex) {
    try {
      return core::CoreError::other(std::string("internal error: ") + ex.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return core::CoreError::other("internal error");  // short enough to need no allocation
}

}  // namespace

// Each task calls its body inside its try: the body's frame is an allocation too, and one that
// failed outside the try would end the task by an exception, the stream as if complete.
boost::asio::awaitable<void> stream_parts_task(std::shared_ptr<const core::LanguageModel> model,
                                               core::ModelPrompt prompt,
                                               core::GenerateTextOptions options,
                                               core::ChannelSender<StreamItem> sender) {
  std::exception_ptr failed;
  try {
    co_await stream_parts_body(std::move(model), std::move(prompt), std::move(options), sender);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_await sender.send(StreamItem(task_failure(failed)));
}

boost::asio::awaitable<void> stream_openai_chunks_task(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem> sender, bool include_usage,
    bool include_reasoning) {
  std::exception_ptr failed;
  try {
    co_await stream_openai_chunks_body(std::move(model), std::move(prompt), std::move(options),
                                       sender, include_usage, include_reasoning);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_await sender.send(StreamItem(task_failure(failed)));
}

}  // namespace welko::engine
