#pragma once
// The body stream handed out with a response head (ClientResponse::body): the consumer's side of a
// Transfer. It takes the chunks the engine buffered, waits (as a woken coroutine) when none is
// there, unpauses the transfer once the buffer has drained to half its limit, and cancels the
// transfer when it is dropped before the end.
//
// A body of core::kLargeReplyBytes or more (read whole, or the part of a stream taken so far, at
// every such step) prepares the heap for large replies (core/runtime/heap_trim.hpp), whatever the
// model kind: text, objects, embeddings, media, streams.
//
// Threads: one consumer at a time, on any thread; it talks to the driving engine through
// Transfer::mu and the engine's commands.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/heap_trim.hpp"
#include "transport/http/curl_transfer.hpp"
#include "transport/http/http_client.hpp"

namespace welko::transport::curl {

class BodyStreamImpl final : public BodyStream {
 public:
  // `connection_ends`: the response's connection ends with its body (connection_ends_with_body),
  // so that reading the body on keeps nothing.
  BodyStreamImpl(std::shared_ptr<Transfer> t, Engine* engine, bool connection_ends = false)
      : t_(std::move(t)), engine_(engine), connection_ends_(connection_ends) {}
  ~BodyStreamImpl() override;

  asio::awaitable<std::optional<BodyItem>> next() override;
  // What has arrived, taken as next() would take it, without waiting.
  bool try_next(std::optional<BodyItem>& item) override;
  // On a blocking context's engine, driven by this thread: Engine::wait_for_body.
  core::WaitEnd wait_until(std::chrono::steady_clock::time_point deadline) override;
  bool worth_reading_on() const override { return !connection_ends_; }

  // Whether the engine gathers this body whole (ClientRequest::whole_body and a 2xx head); then
  // read_whole() is the way to read it, and next() is not called.
  bool gathers_whole() const;
  // The whole body once the transfer has ended: its failure, body_limit_error(limit) past `limit`
  // bytes (the transfer is failed at once, its connection closed), or Aborted when the read is
  // cancelled (per-operation cancellation, as next()). Once.
  asio::awaitable<core::Result<std::string>> read_whole(std::size_t limit);

 private:
  // Under t_->mu: an item when one is ready (chunk, error, end), else nullopt.
  std::optional<std::optional<BodyItem>> try_take_locked();
  // Under t_->mu: lets libcurl read again when the transfer is paused and `buffered` (the bytes
  // left queued once the caller's take is done) is down to half the limit. May throw (queuing the
  // engine's command allocates); changes nothing then.
  void maybe_unpause_locked(std::size_t buffered);
  // Counts `bytes` more taken by the consumer; not under t_->mu.
  void count_taken(std::size_t bytes);
  // Notes what a read took (the end, or a chunk's bytes) and hands it on.
  std::optional<BodyItem> taken(std::optional<BodyItem> item);
  // Waits until data, the end or a cancellation may be there; built outside the coroutine, like
  // await_head.
  asio::awaitable<void> await_wake();

  std::shared_ptr<Transfer> t_;
  Engine* engine_;
  const bool connection_ends_;
  bool done_ = false;                                     // the end was yielded
  std::size_t taken_ = 0;                                 // bytes of chunks handed out by next()
  std::size_t next_large_mark_ = core::kLargeReplyBytes;  // taken_ that prepares the heap next
};

}  // namespace welko::transport::curl
