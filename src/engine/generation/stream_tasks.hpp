#pragma once
// The producer tasks behind a streamed call read through a channel (the Python StreamIterator):
// they open the stream, write every part (or OpenAI chunk) as JSON text and send it into the
// channel, waiting while it is full. The binding runs them on the consumer's thread as it reads
// (core::DrivenProducer); any executor will do.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The form of a stream's items.
enum class StreamForm : std::uint8_t { Parts, OpenAiChunks };

// The blocks (text, reasoning, tool input) that a stream's part texts started and did not end, in
// the order they started: a stream ended by a failure ends them, as a service's own failure does.
// Kept from the texts themselves, so that the task (from what it sent) and the reader (from what
// it handed out, which can be less: a reader that gives up drops what its channel still holds)
// each know the blocks its side of the stream left open.
//
// A text changes the record only once it has gone on: its change is made ready first (change_for,
// which allocates whatever the change needs), then applied without allocating (apply). So a part
// that could not be noted is never sent, and one that was not sent is never noted.
class OpenBlocks {
 public:
  enum class Kind : std::uint8_t { Text, Reasoning, ToolInput };

  // What one text does to the record: open a block (its id already copied), close the block at
  // an index, or nothing.
  class Change {
   private:
    friend class OpenBlocks;
    enum class Op : std::uint8_t { None, Open, Close } op = Op::None;
    Kind kind = Kind::Text;
    std::size_t index = 0;
    std::string id;
  };

  // The change `part_text` (a part's compact JSON text) makes, with room for it made now.
  // Changes nothing that can be seen. Throws std::bad_alloc.
  Change change_for(std::string_view part_text);
  // Applies a change made by change_for with no change of the record in between. Never
  // allocates.
  void apply(Change&& change) noexcept;
  // change_for and apply at once. Throws std::bad_alloc (nothing noted).
  void note(std::string_view part_text) { apply(change_for(part_text)); }

  // Room for `blocks` open at once, so that the first few never allocate. Throws std::bad_alloc.
  void reserve(std::size_t blocks) { open_.reserve(blocks); }
  bool empty() const { return open_.empty(); }
  // Appends the texts of the end parts of the open blocks, in the order they started. Throws
  // std::bad_alloc.
  void append_ends(std::vector<std::string>& out) const;

 private:
  struct Block {
    Kind kind;
    std::string id;  // as written in the texts: JSON-escaped, without its quotes
  };
  std::vector<Block> open_;
};

// The items that end a stream of `form` for `error` after items were handed out, for a reader
// whose task could not end the stream itself (see stream_parts_task): for parts an Error part
// (left out when `error_sent`: the reader handed one out already), the ends of the blocks in
// `open` (those the reader handed out; may be null) and a Finish part whose reason is "error";
// for chunks an "[error] ..." content chunk and the final chunk, under a new id, for `model_id`.
// Appended to `out`. Throws std::bad_alloc.
void append_failure_end(StreamForm form, const core::CoreError& error, std::string_view model_id,
                        bool error_sent, const OpenBlocks* open, std::vector<std::string>& out);

// Opens the stream with core_stream_text and sends every part as JSON text. Ends when the stream
// ends, or when a send is refused because the receiver is gone; ending drops the stream (the
// recording tap then records "cancelled" if nothing was decided), the model reference and the
// sender (the receiver sees the end after the queued items). Never throws; the task owns
// everything it is given.
//
// Failures, by what the reader has been sent (a reader raises an error item, and the docs promise
// that nothing is raised once a part was handed out):
// - before any item: one error item, the last (a failure to open: the model's error; memory that
//   ran out: core::out_of_memory_error, the request's text until the stream is open, the
//   response's after);
// - after an item: never an error item, but an Error part with the error, the ends of the blocks
//   the sent parts left open, and a Finish part whose reason is "error"; an error item of the part
//   stream and memory that ran out alike;
// - after an Error part of the model's: the ends of the blocks still open and the Finish part, no
//   second Error part (the stream tells one failure);
// - after the Finish part: nothing (the stream is whole).
// A model's own Error part and whatever follows it pass as the model sent them: a service whose
// failure leaves its blocks open (Anthropic, Cohere) is not given their ends.
// Should memory run out while the ending is sent, the channel is closed with the error as its
// last item, which needs no memory (ChannelSender::close_with): the reader then makes the ending
// itself (append_failure_end). So does a task whose frame is destroyed before its end (a
// completion dropped for lack of memory): the reader never sees a failed stream end cleanly.
boost::asio::awaitable<void> stream_parts_task(std::shared_ptr<const core::LanguageModel> model,
                                               core::ModelPrompt prompt,
                                               core::GenerateTextOptions options,
                                               core::ChannelSender<StreamItem> sender);

// As stream_parts_task, but the part stream is wrapped by chat_completion_chunks with the model's
// id and the two flags, and chunks are sent. Once the stream is open only texts are sent: errors of
// the part stream become chunks. A failure to open is still one error item; a failure of the task
// after a chunk was sent ends the chunk stream as an error of the part stream would
// (ChatCompletionChunkStream::fail: an "[error] ..." chunk and the final chunk), with the same
// last resort as above.
boost::asio::awaitable<void> stream_openai_chunks_task(
    std::shared_ptr<const core::LanguageModel> model, core::ModelPrompt prompt,
    core::GenerateTextOptions options, core::ChannelSender<StreamItem> sender, bool include_usage,
    bool include_reasoning);

}  // namespace welko::engine
