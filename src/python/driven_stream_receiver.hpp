#pragma once
// The receiving end of a stream channel whose producer runs on the consumer's thread: a wait for
// an item runs the producer (core::DrivenProducer) until one is there, so a stream costs one
// thread wake-up per event and nothing is read while nobody asks. Dropping it cancels the call:
// the closed channel refuses the producer's next send, and the cancelled producer is run as far as
// it goes without waiting (its connection closed), then destroyed with whatever is left.
//
// Failures: once a text has been handed out, no error is handed out any more (the iterator would
// raise it, and a stream raises only before its first part): an error item, a drive that failed
// (a handler of the stream's context ran out of memory) and a producer that stopped short all end
// the stream in its form instead (engine::append_failure_end). Before that, an error item is
// handed out as it is (memory that ran out as core::out_of_memory_error).
//
// The ending made here carries the ends of the blocks the texts handed out left open, which the
// receiver notes as it takes them (engine::OpenBlocks): the reader sees the end of every block it
// saw start, however far its producer got. After an Error part it adds no second one; after the
// Finish part or the final chunk it adds nothing (the stream is whole).
//
// Memory: room for a channel's worth of texts is made with the receiver, so that taking items
// never allocates; nor does noting the first few open blocks. Only the ending of a failure does.
//
// Threads: one caller at a time (the iterator's exclusive borrow); the producer runs on the
// calling thread, inside recv_blocking_for only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/runtime/bounded_channel.hpp"
#include "core/runtime/driven_producer.hpp"
#include "engine/generation/stream_tasks.hpp"
#include "python/stream_iterator.hpp"

namespace welko::python {

class DrivenStreamReceiver final : public StreamReceiver {
 public:
  // `form` is what the channel's texts are; `model` (needed for the OpenAI form only, may be null
  // otherwise) names the model in the chunks of an ending made here. Throws std::bad_alloc.
  DrivenStreamReceiver(core::ChannelReceiver<engine::StreamItem> rx, engine::StreamForm form,
                       std::shared_ptr<const core::LanguageModel> model);
  ~DrivenStreamReceiver() override;

  std::optional<StreamItem> recv_blocking_for(std::chrono::nanoseconds timeout,
                                              bool& timed_out) override;
  void cancel() override;
  std::optional<std::optional<StreamItem>> try_recv() override;
  const std::string* peek_text() override;
  void consume_text() override;

  // Takes over the producer that feeds the channel; call once, before the first read.
  void set_producer(std::unique_ptr<core::DrivenProducer> p) { producer_ = std::move(p); }

 private:
  // Texts one take can bring: a full channel, a sender let in, close_with's last item, and the
  // Error and Finish texts of an ending made here (the ends of open blocks may need more, which
  // that ending allocates anyway).
  static constexpr std::size_t kBatchRoom = core::kStreamChannelCapacity + 4;
  // Blocks open at once that are noted without an allocation (a text block and a few tool calls).
  static constexpr std::size_t kOpenBlockRoom = 4;

  std::optional<std::optional<StreamItem>> take_error();
  std::optional<std::optional<StreamItem>> the_end();
  // The stream can go no further: the producer is stopped and destroyed, what is still in the
  // channel dropped, and `error` follows the texts already taken.
  void give_up(core::CoreError error) noexcept;
  void drop_batches();
  void refill();
  void note_blocks() noexcept;
  static bool is_final_chunk(std::string_view chunk) noexcept;
  void recycle_spent();

  core::ChannelReceiver<engine::StreamItem> rx_;
  const engine::StreamForm form_;
  std::shared_ptr<const core::LanguageModel> model_;
  std::vector<std::string> taken_;  // taken from the channel; handed out from next_ on
  std::vector<std::string> spent_;  // a batch handed out, its buffers not yet given back
  std::size_t next_ = 0;
  std::optional<core::CoreError> error_;  // the stream's error, after the texts in taken_
  bool ended_ = false;                    // the end follows taken_ (and error_)
  bool handed_out_ = false;               // a text has been handed out
  bool finished_ = false;    // the Finish part or the final chunk was taken: the stream is whole
  bool error_sent_ = false;  // an Error part was taken (parts form): an ending adds none
  engine::OpenBlocks open_;  // the blocks the texts taken (parts form) started and did not end
  std::unique_ptr<core::DrivenProducer> producer_;
};

}  // namespace welko::python
