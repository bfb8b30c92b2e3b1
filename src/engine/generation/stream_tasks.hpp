#pragma once
// The producer tasks behind a streamed call read through a channel (the Python StreamIterator):
// they open the stream, write every part (or OpenAI chunk) as JSON text and send it into the
// channel, waiting while it is full. The binding runs them on the consumer's thread as it reads
// (core::DrivenProducer); any executor will do.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/language_model.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"
#include "core/result.hpp"
#include "core/runtime/bounded_channel.hpp"

namespace welko::engine {

// One item of a stream channel: a part's (or chunk's) compact JSON text, or an error to raise.
using StreamItem = core::Result<std::string>;

// Makes the channel of one stream (core::kStreamChannelCapacity items).
inline std::pair<core::ChannelSender<StreamItem>, core::ChannelReceiver<StreamItem>>
make_stream_channel() {
  return core::make_bounded_channel<StreamItem>(core::kStreamChannelCapacity);
}

// Text buffers of stream items, recycled from the reader back to the producer. An item's text is
// written into a buffer the reader handed back, and the reader hands the emptied buffer back once
// it has made its str, so a stream costs no allocation and free per item. The pools are per thread
// (a stream driven by its reader takes and gives back on one thread), so streams on many threads
// share no lock or cache line here: at most kRecycledItemBuffers buffers (what one stream's channel
// holds) of at most kRecycledItemBufferBytes capacity each; anything else is freed as usual. Never
// waits.
inline constexpr std::size_t kRecycledItemBuffers = 64;
inline constexpr std::size_t kRecycledItemBufferBytes = 1024;

// An empty string with room for a typical item, recycled when one is at hand.
std::string take_item_buffer();
// Gives `text` back for reuse (or frees it). Never throws.
void recycle_item_buffer(std::string&& text) noexcept;

// Opens the stream with core_stream_text and sends every part as JSON text. A failure to open, or
// an error item of the stream, is sent as one error item, and the task ends (an Error part is an
// ordinary JSON item and reading goes on). Ends when the stream ends, after an error item, or when
// a send is refused because the receiver is gone; ending drops the stream (the recording tap then
// records "cancelled" if nothing was decided), the model reference and the sender (the receiver
// sees the end after the queued items). Never throws; the task owns everything it is given.
boost::asio::awaitable<void> stream_parts_task(std::shared_ptr<const core::LanguageModel> model,
                                               core::ModelPrompt prompt,
                                               core::GenerateTextOptions options,
                                               core::ChannelSender<StreamItem> sender);

// As stream_parts_task, but the part stream is wrapped by chat_completion_chunks with the model's
// id and the two flags, and chunks are sent. Once the stream is open only texts are sent: errors of
// the part stream become chunks. A failure to open is still one error item.
boost::asio::awaitable<void> stream_openai_chunks_task(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem> sender, bool include_usage,
    bool include_reasoning);

}  // namespace welko::engine
