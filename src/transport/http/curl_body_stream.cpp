#include "transport/http/curl_body_stream.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "transport/http/curl_multi_engine.hpp"

namespace welko::transport::curl {

namespace {

constexpr const char* kForkedTransferText =
    "response body belongs to the parent process: it cannot be read after fork()";

}  // namespace

BodyStreamImpl::~BodyStreamImpl() {
  // In a forked child a parent's transfer is left as it is: its lock may be held by the parent's
  // transport thread, which is not there to release it.
  if (!engine_->current()) [[unlikely]]
    return;
  bool cancel = false;
  {
    std::lock_guard g(t_->mu);
    t_->cancelled = true;
    cancel = !t_->ended;
    t_->chunks.clear();
    std::string().swap(t_->whole);
  }
  // Should there be no memory for the command, the transfer is marked cancelled all the same: its
  // next write fails it, and the context it belongs to drops it when it goes.
  if (cancel) {
    try {
      engine_->cancel(t_);
    } catch (...) {
    }
  }
}

std::optional<std::optional<BodyItem>> BodyStreamImpl::try_take_locked() {
  Transfer& t = *t_;
  if (!t.chunks.empty()) {
    // The unpause may fail (it queues a command): it goes first, while the chunk is still queued,
    // so that a failure loses nothing and the next read takes the same chunk.
    maybe_unpause_locked(t.buffered - t.chunks.front().size());
    std::string chunk = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.buffered -= chunk.size();
    return std::optional<BodyItem>(BodyItem(std::move(chunk)));
  }
  if (t.ended) {
    if (t.end_error) {
      CoreError e = std::move(*t.end_error);
      t.end_error.reset();
      return std::optional<BodyItem>(BodyItem(std::move(e)));
    }
    return std::optional<BodyItem>();
  }
  maybe_unpause_locked(t.buffered);
  return std::nullopt;
}

void BodyStreamImpl::count_taken(std::size_t bytes) {
  taken_ += bytes;
  if (taken_ < next_large_mark_) return;
  // Once per kLargeReplyBytes: a long stream keeps the quiet period from ending under it.
  next_large_mark_ = taken_ + core::kLargeReplyBytes;
  core::prepare_heap_for_large_replies();
}

void BodyStreamImpl::maybe_unpause_locked(std::size_t buffered) {
  Transfer& t = *t_;
  if (t.paused && !t.unpause_pending && buffered <= kBodyBufferLimit / 2) {
    engine_->unpause(t_);
    // Marked once the command is queued: marked before, a failed queuing would leave the mark
    // standing with no command to clear it, and the transfer paused for good. The command reads
    // the mark under t.mu, which is held here, so it cannot run in between.
    t.unpause_pending = true;
  }
}

asio::awaitable<void> BodyStreamImpl::await_wake() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, WakeSignature>(
      [this](auto handler) {
        // Nothing may throw out of here (see await_head in curl_engine.cpp): a wait that cannot
        // be set up for lack of memory wakes its reader at once, which then finds the same state
        // and waits again, or gets its error from a later step.
        using Handler = decltype(handler);
        std::optional<Handler> pending(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*pending);
        std::unique_lock lock(t_->mu);
        try {
          // The transport thread will post the wake-up to the reader's context.
          if (!engine_->local_)
            t_->item_waiter.hold.take_for(asio::get_associated_executor(*pending));
          t_->item_waiter.set(pending);
        } catch (...) {
          t_->item_waiter.hold.release();
          lock.unlock();
          post_or_drop(std::move(*pending));
          return;
        }
        // The transport thread may have delivered between the caller's check and here.
        if (!t_->chunks.empty() || t_->ended) {
          Waiter<WakeSignature> w(std::move(t_->item_waiter));
          lock.unlock();
          w.complete_noexcept();
          return;
        }
        if (slot.is_connected()) {
          std::weak_ptr<Transfer> weak = t_;
          try {
            slot.assign([weak](asio::cancellation_type) noexcept {
              auto t = weak.lock();
              if (!t) return;
              std::optional<Waiter<WakeSignature>> w;
              {
                std::lock_guard g(t->mu);
                if (t->item_waiter) w.emplace(std::move(t->item_waiter));
              }
              if (w) w->complete_noexcept();
            });
          } catch (...) {
            Waiter<WakeSignature> w(std::move(t_->item_waiter));
            lock.unlock();
            w.complete_noexcept();
          }
        }
      },
      asio::use_awaitable);
}

bool BodyStreamImpl::gathers_whole() const {
  std::lock_guard g(t_->mu);
  return t_->gathers_whole;
}

asio::awaitable<core::Result<std::string>> BodyStreamImpl::read_whole(std::size_t limit) {
  if (done_) co_return std::string();
  done_ = true;
  if (!engine_->current()) [[unlikely]]
    co_return transport_error(kForkedTransferText);
  for (;;) {
    std::optional<std::string> whole;
    {
      std::lock_guard g(t_->mu);
      Transfer& t = *t_;
      t.whole_limit = std::min(t.whole_limit, limit);
      if (t.whole_overflow || t.whole.size() > limit) {
        // Still running: the engine fails the transfer at its next write, or the drop of this
        // body cancels it.
        std::string().swap(t.whole);
        co_return body_limit_error(limit);
      }
      if (t.ended) {
        if (t.end_error) {
          CoreError e = std::move(*t.end_error);
          t.end_error.reset();
          co_return e;
        }
        whole = std::move(t.whole);
      }
    }
    if (whole) {
      if (whole->size() >= core::kLargeReplyBytes) core::prepare_heap_for_large_replies();
      co_return std::move(*whole);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return CoreError::aborted();
    auto wake = await_wake();
    co_await std::move(wake);
    if (cs.cancelled() != asio::cancellation_type::none) co_return CoreError::aborted();
  }
}

std::optional<BodyItem> BodyStreamImpl::taken(std::optional<BodyItem> item) {
  if (!item) {
    done_ = true;
  } else if (item->ok()) {
    count_taken(item->value().size());
  }
  return item;
}

bool BodyStreamImpl::try_next(std::optional<BodyItem>& item) {
  if (done_) {
    item.reset();
    return true;
  }
  // A parent's transfer in a forked child: next() says why it cannot be read.
  if (!engine_->current()) [[unlikely]]
    return false;
  std::optional<std::optional<BodyItem>> ready;
  {
    std::lock_guard g(t_->mu);
    ready = try_take_locked();
  }
  if (!ready) return false;
  item = taken(std::move(*ready));
  return true;
}

core::WaitEnd BodyStreamImpl::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (done_ || !engine_->current()) return core::WaitEnd::CannotWait;
  return engine_->wait_for_body(*t_, deadline);
}

asio::awaitable<std::optional<BodyItem>> BodyStreamImpl::next() {
  if (done_) co_return std::nullopt;
  if (!engine_->current()) [[unlikely]] {
    // Read in a forked child: the transfer is the parent's and nothing here will ever feed it.
    done_ = true;
    co_return BodyItem(transport_error(kForkedTransferText));
  }
  for (;;) {
    std::optional<std::optional<BodyItem>> ready;
    {
      std::lock_guard g(t_->mu);
      ready = try_take_locked();
    }
    if (ready) co_return taken(std::move(*ready));
    // A cancelled read takes nothing: whatever arrives stays queued for the next call.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return BodyItem(CoreError::aborted());
    auto wake = await_wake();
    co_await std::move(wake);
    if (cs.cancelled() != asio::cancellation_type::none) co_return BodyItem(CoreError::aborted());
  }
}

}  // namespace welko::transport::curl
