#include "python/driven_stream_receiver.hpp"

#include <exception>
#include <new>
#include <string_view>

#include "core/out_of_memory.hpp"

namespace welko::python {

DrivenStreamReceiver::DrivenStreamReceiver(core::ChannelReceiver<engine::StreamItem> rx,
                                           engine::StreamForm form,
                                           std::shared_ptr<const core::LanguageModel> model)
    : rx_(std::move(rx)), form_(form), model_(std::move(model)) {
  taken_.reserve(kBatchRoom);
  spent_.reserve(kBatchRoom);
  if (form_ == engine::StreamForm::Parts) open_.reserve(kOpenBlockRoom);
}

DrivenStreamReceiver::~DrivenStreamReceiver() {
  rx_.close();
  producer_.reset();
}

std::optional<StreamItem> DrivenStreamReceiver::recv_blocking_for(std::chrono::nanoseconds timeout,
                                                                  bool& timed_out) {
  timed_out = false;
  recycle_spent();
  if (auto ready = try_recv()) return std::move(*ready);
  if (!producer_) return std::nullopt;
  std::optional<std::optional<StreamItem>> got;
  bool settled = false;
  try {
    settled = producer_->drive_until(
        [&] {
          got = try_recv();
          return got.has_value();
        },
        core::DrivenProducer::Clock::now() +
            std::chrono::duration_cast<core::DrivenProducer::Clock::duration>(timeout));
  } catch (...) {
    // std::bad_alloc out of a handler (Asio allocates to resume a coroutine or to post), or a bug.
    give_up(core::error_of_exception(std::current_exception()));
    got = try_recv();
  }
  if (got) return std::move(*got);
  if (!settled) {
    timed_out = true;
    return std::nullopt;
  }
  if (auto ready = try_recv()) return std::move(*ready);
  // The producer can run no further yet left its channel open.
  give_up(core::CoreError::other("stream producer stopped before the stream ended"));
  if (auto ready = try_recv()) return std::move(*ready);
  return std::nullopt;
}

void DrivenStreamReceiver::cancel() {
  rx_.close();
  drop_batches();
  error_.reset();
  ended_ = true;
  if (producer_) producer_->cancel_and_drain();
}

// Texts are taken from the channel all at once and handed out from here: the iterator's step,
// which holds the interpreter lock, then costs no lock of the channel's for most items.
std::optional<std::optional<StreamItem>> DrivenStreamReceiver::try_recv() {
  refill();
  if (next_ < taken_.size()) {
    handed_out_ = true;
    return std::optional<std::optional<StreamItem>>(StreamItem(std::move(taken_[next_++])));
  }
  if (error_) return take_error();
  if (!ended_) return std::nullopt;
  return the_end();
}

const std::string* DrivenStreamReceiver::peek_text() {
  refill();
  if (next_ == taken_.size()) return nullptr;
  return &taken_[next_];
}

void DrivenStreamReceiver::consume_text() {
  handed_out_ = true;
  // A buffer too large for the pool is freed now, as it would be when given back: a batch set
  // aside then holds at most kRecycledItemBuffers small buffers until the next wait.
  std::string& text = taken_[next_++];
  if (text.capacity() > engine::kRecycledItemBufferBytes) std::string().swap(text);
}

// An error is the stream's last item: what the channel might still hold after it is not read.
std::optional<std::optional<StreamItem>> DrivenStreamReceiver::take_error() {
  ended_ = true;
  if (finished_) {
    // The failure came after the stream's Finish part or final chunk (the read on of the body's
    // end, say): the stream the reader has is whole, and a second ending would make it say
    // otherwise.
    error_.reset();
    return the_end();
  }
  if (!handed_out_) {
    StreamItem item(std::move(*error_));
    error_.reset();
    return std::optional<std::optional<StreamItem>>(std::move(item));
  }
  // After a part, the failure ends the stream in its form. Should there be no memory for that,
  // the error stays for the next step: the stream never ends as if it were whole.
  const std::size_t at = taken_.size();
  try {
    engine::append_failure_end(form_, *error_, model_ ? model_->model_id() : std::string_view(),
                               error_sent_, &open_, taken_);
  } catch (...) {
    taken_.resize(at);
    throw;
  }
  error_.reset();
  return try_recv();
}

// The end of the stream: the producer, whose task has let go of the channel, is released at once
// with its context and transfer engine (their descriptors), not when the iterator goes; so are
// the buffers of the last items.
std::optional<std::optional<StreamItem>> DrivenStreamReceiver::the_end() {
  producer_.reset();
  drop_batches();
  return std::optional<std::optional<StreamItem>>(std::in_place);
}

void DrivenStreamReceiver::give_up(core::CoreError error) noexcept {
  rx_.close();
  producer_.reset();
  error_.emplace(std::move(error));
  ended_ = true;
}

void DrivenStreamReceiver::drop_batches() {
  taken_.clear();
  spent_.clear();
  next_ = 0;
}

// Takes the channel's items once those taken before are all handed out. Those are set aside
// whole, their texts still in their buffers, and given back to the producer's pool by the next
// wait (recycle_spent), where the interpreter lock is released; a second batch that comes before
// any wait gives back the first here. Both vectors have room for a batch, so nothing here
// allocates.
void DrivenStreamReceiver::refill() {
  if (next_ != taken_.size() || ended_ || error_) return;
  if (!taken_.empty()) {
    if (!spent_.empty()) recycle_spent();
    taken_.swap(spent_);  // taken_ gets spent_'s emptied storage
  }
  next_ = 0;
  ended_ = rx_.try_receive_each([this](engine::StreamItem&& item) noexcept {
    if (error_) return;  // an error ends the stream: nothing after it is read
    if (item.ok()) {
      taken_.push_back(std::move(item.value()));
    } else {
      error_.emplace(std::move(item.error()));
    }
  });
  if (form_ == engine::StreamForm::Parts) {
    note_blocks();
  } else if (!taken_.empty() && is_final_chunk(taken_.back())) {
    // Nothing follows a final chunk, so the last text of a batch is the only one to look at.
    finished_ = true;
  }
}

// Every text taken is handed out (an error or the end comes after them all), so the blocks are
// noted here, outside the channel's lock. A text whose block cannot be noted for lack of memory
// is not handed out, nor anything after it: the stream ends there as memory that ran out on the
// response's way ends it, with the ends of the blocks the texts before it left open. The
// producer, left running, finds its next send refused.
namespace {
// How the texts of the parts' Finish and Error parts begin (core::serialize_stream_part).
constexpr std::string_view kFinishPrefix = R"({"Finish":)";
constexpr std::string_view kErrorPrefix = R"({"Error":)";

// How a chunk whose choice is still open ends (engine::serialize_chat_completion_chunk: its
// finish_reason null, no logprobs, no usage): most chunks are told apart by this alone.
constexpr std::string_view kOpenChunkEnd = R"(null}]})";
constexpr std::string_view kFinishReasonKey = R"("finish_reason":)";
}  // namespace

// Whether `chunk` is a stream's final chunk: its choice's finish_reason is a string. The first
// "finish_reason" key of the text is the choice's: everything written before it is a fixed key or
// an escaped string, in which the key's quotes would stand escaped.
bool DrivenStreamReceiver::is_final_chunk(std::string_view chunk) noexcept {
  if (chunk.ends_with(kOpenChunkEnd)) return false;
  const std::size_t at = chunk.find(kFinishReasonKey);
  return at != std::string_view::npos && at + kFinishReasonKey.size() < chunk.size() &&
         chunk[at + kFinishReasonKey.size()] == '"';
}

void DrivenStreamReceiver::note_blocks() noexcept {
  for (std::size_t i = next_; i < taken_.size(); ++i) {
    try {
      open_.note(taken_[i]);
      if (taken_[i].starts_with(kFinishPrefix)) finished_ = true;
      if (taken_[i].starts_with(kErrorPrefix)) error_sent_ = true;
    } catch (...) {
      taken_.resize(i);
      rx_.close();
      error_.emplace(core::out_of_memory_error());
      ended_ = true;
      return;
    }
  }
}

void DrivenStreamReceiver::recycle_spent() {
  for (std::string& text : spent_) engine::recycle_item_buffer(std::move(text));
  spent_.clear();  // keeps its storage for the next batch
}

}  // namespace welko::python
