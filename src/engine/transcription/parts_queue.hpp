#pragma once
// PartsQueue: the bounded queue between a live transcription session's driver (a coroutine on the
// runtime) and its Python object (foreign threads, interpreter lock released).
//
// Why not core::ChannelReceiver: the consumer needs a receive bounded by a time limit that
// consumes nothing when the limit passes, and the producer needs a wait for room that a
// cancellation token can interrupt (Asio's `||`); the bounded channel supports neither.
//
// One producer and any number of consumer threads (pop_wait is serialised by its caller).
// Thread-safe; the producer's waiter completes on its own executor (posted).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/bounded_channel.hpp"

namespace welko::engine {

template <class T>
class PartsQueue {
 public:
  explicit PartsQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  enum class Offer { Queued, Full, Gone };
  // What a pushed item is to the producer.
  enum class Item {
    Part,     // one of many
    Last,     // the last of a whole run: queued together with the end (see close_sender)
    Failure,  // the failure kept by keep_failure, the producer's last item
  };
  // Queues `item` (moving from it) when there is room; Gone once the consumer left or the sending
  // side has ended (nothing follows the end, nor the failure the consumer is to see). A Last item
  // closes the sending side under the same lock: a reader that takes it finds the end right behind
  // it, even while the producer still winds down (a model closing its socket), and a poll with a
  // limit of 0 then sees the end rather than nothing.
  Offer try_push(T& item, Item kind = Item::Part) {
    {
      std::lock_guard g(mu_);
      if (receiver_gone_ || sender_closed_) return Offer::Gone;
      if (queue_.size() >= capacity_) return Offer::Full;
      queue_.push_back(std::move(item));
      if (kind == Item::Failure) failure_queued_ = true;
      if (kind == Item::Last) sender_closed_ = true;
    }
    cv_.notify_all();
    return Offer::Queued;
  }

  // Producer: it has failed, `failure` a copy of the item that says how, which it is about to
  // queue as its last. Kept from now on for failure(), before the item finds room: a reader that
  // lags leaves the queue full, and the consumer's other calls must not take the session for a
  // running one meanwhile. Ignored once the sending side has ended (closed or abandoned: nothing
  // follows the end). Wakes wait_settled. Allocates nothing; never throws.
  void keep_failure(std::shared_ptr<const T> failure) noexcept {
    {
      std::lock_guard g(mu_);
      if (sender_closed_) return;
      failure_.swap(failure);
    }
    cv_.notify_all();
  }

  // Completes when there is room, when the consumer left, or at once when cancelled (per-operation
  // cancellation, for a race with `||`). One waiter at a time.
  template <class Token>
  auto async_wait_room(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto h = core::detail::posting<void()>(std::move(handler));
          std::unique_lock lock(mu_);
          if (receiver_gone_ || queue_.size() < capacity_) {
            lock.unlock();
            std::move(h)();
            return;
          }
          room_waiter_.emplace(std::move(h));
          lock.unlock();
          if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) { wake_room_waiter(); });
          }
        },
        token);
  }

  // Producer: no more items; the consumer reads what is queued, then the end.
  void close_sender() noexcept {
    {
      std::lock_guard g(mu_);
      sender_closed_ = true;
    }
    cv_.notify_all();
  }

  // Producer: ended without its last item, its work torn down (a handler that ran out of memory).
  // The consumer reads what is queued, then Pop::Abandoned once, then the end; later pushes are
  // refused (Gone). A kept failure whose item never got into the queue goes with it: the read
  // reports the abandonment, and failure() says what the read says. Allocates nothing and never
  // throws: it is what a failure path calls.
  void abandon_sender() noexcept {
    std::shared_ptr<const T> unqueued;  // released after the lock
    {
      std::lock_guard g(mu_);
      if (sender_closed_) return;
      sender_closed_ = true;
      sender_abandoned_ = true;
      if (!failure_queued_) unqueued.swap(failure_);
    }
    cv_.notify_all();
  }

  // Blocks the calling thread until the producer has closed its side or kept its failure, or until
  // `limit` passes; true when either came. For a consumer's call that found the session ended
  // before the producer said how (an audio push refused while the producer winds down: its audio
  // side closes a moment before the failure that closed it is kept).
  bool wait_settled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sender_closed_ || failure_ != nullptr; });
  }

  // Whether the producer has closed its side (it may still have items queued).
  bool sender_closed() const {
    std::lock_guard g(mu_);
    return sender_closed_;
  }

  // How the producer failed, for the consumer's calls other than the read (an audio push after
  // the session failed reports the failure, not a mere end): the failing item from the moment it
  // is kept (keep_failure; what the read reports in its place), else whether the sender was
  // abandoned; neither while the producer runs or once it ended well. The read still reports the
  // failure after the items queued before it. Allocates nothing: the item is shared, kept when the
  // producer failed.
  struct Failure {
    std::shared_ptr<const T> item;
    bool abandoned = false;
  };
  Failure failure() const noexcept {
    std::lock_guard g(mu_);
    return Failure{failure_, sender_abandoned_};
  }

  enum class Pop { Item, End, Abandoned, TimedOut };
  // The next item (the item is looked at before the limit, so a limit of 0 still takes a queued
  // item), the end once the sender closed and the queue drained (Abandoned, once, before the end
  // of an abandoned sender: the consumer reports the failure), or TimedOut with nothing taken.
  // nullopt `limit` waits without one. Blocks the calling thread.
  Pop pop_wait(std::optional<std::chrono::milliseconds> limit, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || sender_closed_; };
    if (limit) {
      if (!cv_.wait_for(lock, *limit, ready)) return Pop::TimedOut;
    } else {
      cv_.wait(lock, ready);
    }
    if (queue_.empty()) {
      if (!sender_abandoned_ || abandon_reported_) return Pop::End;
      abandon_reported_ = true;
      return Pop::Abandoned;
    }
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    wake_room_waiter();
    return Pop::Item;
  }

  // Consumer: gone. Queued items are dropped; the producer sees Gone from now on. Never throws
  // (a session's destructor calls it): the items are freed under the lock rather than moved out
  // into a new deque, which would allocate.
  void close_receiver() noexcept {
    {
      std::lock_guard g(mu_);
      receiver_gone_ = true;
      queue_.clear();
    }
    wake_room_waiter();
  }

 private:
  // Never throws. The wake-up is a post to the producer's executor; when that finds no memory, the
  // waiter is dropped with the coroutine it owns, and the producer can no longer go on: the queue
  // then ends as abandoned, so that the consumer learns of the failure instead of waiting for good.
  void wake_room_waiter() noexcept {
    std::optional<boost::asio::any_completion_handler<void()>> w;
    {
      std::lock_guard g(mu_);
      if (!room_waiter_) return;
      w.emplace(std::move(*room_waiter_));
      room_waiter_.reset();
    }
    try {
      std::move (*w)();
    } catch (...) {
      abandon_sender();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;                                                     // guarded by mu_
  std::optional<boost::asio::any_completion_handler<void()>> room_waiter_;  // guarded by mu_
  std::shared_ptr<const T> failure_;                                        // guarded by mu_
  bool failure_queued_ = false;                                             // guarded by mu_
  bool sender_closed_ = false;                                              // guarded by mu_
  bool sender_abandoned_ = false;                                           // guarded by mu_
  bool abandon_reported_ = false;                                           // guarded by mu_
  bool receiver_gone_ = false;                                              // guarded by mu_
};

}  // namespace welko::engine
