#include "engine/generation/stream_tasks.hpp"

#include <atomic>
#include <vector>

#include "core/records/stream_part.hpp"
#include "engine/generation/text_streaming.hpp"
#include "engine/openai_output/openai_chunk_stream.hpp"

namespace welko::engine {

namespace {
// Each text goes into a buffer of its own: the channel takes it over.
constexpr std::size_t kItemBufferBytes = 128;

// The recycled buffers. A try-lock, never a wait: a thread that finds the pool busy allocates or
// frees on its own, so no thread ever sleeps here (and a flag left set by a thread that did not
// survive fork() merely turns recycling off in the child).
struct ItemBufferPool {
  std::atomic<bool> busy{false};
  std::vector<std::string> buffers;  // guarded by busy

  bool try_lock() { return !busy.exchange(true, std::memory_order_acquire); }
  void unlock() { busy.store(false, std::memory_order_release); }
};

ItemBufferPool& item_buffer_pool() {
  static ItemBufferPool* pool = [] {
    auto* p = new ItemBufferPool();  // leaked: buffers may come back during interpreter exit
    p->buffers.reserve(kRecycledItemBuffers);
    return p;
  }();
  return *pool;
}

}  // namespace

std::string take_item_buffer() {
  std::string text;
  ItemBufferPool& pool = item_buffer_pool();
  if (pool.try_lock()) {
    if (!pool.buffers.empty()) {
      text.swap(pool.buffers.back());
      pool.buffers.pop_back();
    }
    pool.unlock();
  }
  if (text.capacity() < kItemBufferBytes) text.reserve(kItemBufferBytes);
  return text;
}

void recycle_item_buffer(std::string&& text) {
  if (text.capacity() < kItemBufferBytes || text.capacity() > kRecycledItemBufferBytes) return;
  ItemBufferPool& pool = item_buffer_pool();
  if (!pool.try_lock()) return;
  if (pool.buffers.size() < kRecycledItemBuffers) {
    text.clear();
    pool.buffers.push_back(std::move(text));
  }
  pool.unlock();
}

boost::asio::awaitable<void> stream_parts_task(std::shared_ptr<const core::LanguageModel> model,
                                               core::ModelPrompt prompt,
                                               core::GenerateTextOptions options,
                                               core::ChannelSender<StreamItem> sender) {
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

boost::asio::awaitable<void> stream_openai_chunks_task(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem> sender, bool include_usage,
    bool include_reasoning) {
  auto opened = co_await core_stream_text(*model, std::move(prompt), std::move(options));
  if (!opened.ok()) {
    co_await sender.send(StreamItem(std::move(opened).error()));
    co_return;
  }
  ChatCompletionChunkStreamPtr chunks = chat_completion_chunks(
      std::move(opened->stream), std::string(model->model_id()), include_usage, include_reasoning);
  while (auto chunk = co_await chunks->next()) {
    // Copied into a recycled buffer, and the fresh text freed here on the producer's thread: a
    // consumer on another thread then frees nothing of ours (see recycle_item_buffer). The copy
    // costs less than one contended free.
    std::string text = take_item_buffer();
    text.assign(serialize_chat_completion_chunk(*chunk));
    if (!co_await sender.send(StreamItem(std::move(text)))) break;
  }
  chunks.reset();
}

}  // namespace welko::engine
