#include "engine/stream_tasks.hpp"

#include "core/records/stream_part.hpp"
#include "engine/openai_chunk_stream.hpp"
#include "engine/text_streaming.hpp"

namespace welko::engine {

namespace {
// Each text goes into a fresh buffer: the channel takes it over.
constexpr std::size_t kItemBufferBytes = 128;
}  // namespace

boost::asio::awaitable<void> stream_parts_task(std::shared_ptr<const core::LanguageModel> model,
                                               core::ModelPrompt prompt,
                                               core::GenerateTextOptions options,
                                               ChannelSender<StreamItem> sender) {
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
    std::string text;
    text.reserve(kItemBufferBytes);
    core::serialize_stream_part(item->value(), text);
    if (!co_await sender.send(StreamItem(std::move(text)))) break;
  }
  // Dropped in this order: the stream, then (with the frame) the model and the sender.
  stream.reset();
}

boost::asio::awaitable<void> stream_openai_chunks_task(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, ChannelSender<StreamItem> sender, bool include_usage,
    bool include_reasoning) {
  auto opened = co_await core_stream_text(*model, std::move(prompt), std::move(options));
  if (!opened.ok()) {
    co_await sender.send(StreamItem(std::move(opened).error()));
    co_return;
  }
  ChatCompletionChunkStreamPtr chunks = chat_completion_chunks(
      std::move(opened->stream), std::string(model->model_id()), include_usage, include_reasoning);
  while (auto chunk = co_await chunks->next()) {
    std::string text = serialize_chat_completion_chunk(*chunk);
    if (!co_await sender.send(StreamItem(std::move(text)))) break;
  }
  chunks.reset();
}

}  // namespace welko::engine
