#pragma once
// A bounded single-producer, single-consumer channel between a detached producer task on the
// runtime and one consumer (a coroutine, or a foreign thread such as Python's with the GIL
// released).
//
// Why not Boost's experimental::concurrent_channel: in Boost 1.81 its close() discards items still
// buffered and does not release a blocked sender, and a cancelled receive leaves try_send failing.
// Here the producer's close() keeps every buffered item: the consumer reads them all, then the end.
// So a stream's last parts and its error item are never lost.
//
// Ends are handles: `ChannelSender` for the producer and `ChannelReceiver` for the consumer, made
// by make_bounded_channel(). Destroying the sender closes the channel (end of stream after the
// buffered items); destroying the receiver (or calling its close()) tells the producer to stop: a
// pending or later send completes with false and the item is dropped. A producer that must end on
// a path where memory ran out ends with close_with(last): `last` needs no room in the buffer and
// keeping it allocates nothing, so its reader learns of the failure instead of seeing a clean end.
//
// Trap: Boost 1.81's any_completion_handler move assignment recurses forever (it copies from an
// lvalue through its template constructor). Handlers here are only ever move-constructed
// (optional::emplace, pair construction), never assigned.
//
// Threads: every operation is safe from any thread. Waiters complete on their own executors (a
// completion is posted, never run inline on the thread that made it ready). One producer and one
// consumer at a time: never start a second send (or receive) while one is pending.
//
// Memory: closing (either end) and taking items never throw. A completion they owe the other end
// that cannot be posted for lack of memory is destroyed, and with it the coroutine it would have
// resumed: that end's failure is its own, and a destructor among their callers must not throw.
//
// Costs: a send that fits completes without suspending; a sender waiting on a full channel is
// resumed once the consumer has taken it down to half its capacity; receive_blocking sleeps on a
// condition variable that a send wakes; try_receive never waits.

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime/posting_handler.hpp"

namespace welko::core {

// Capacity of the channel between a stream's producer and its iterator, in items.
inline constexpr std::size_t kStreamChannelCapacity = 64;

namespace detail {

// The channel's queue: a ring over one growing array, so an item costs no allocation of its own
// (a std::deque of items as large as a Result gives each its own block).
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T item) {
    if (size_ == slots_.size()) grow();
    std::size_t at = head_ + size_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(item));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
  }
  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      std::size_t from = head_ + i;
      if (from >= slots_.size()) from -= slots_.size();
      bigger[i] = std::move(slots_[from]);
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  using SendHandler = boost::asio::any_completion_handler<void(bool)>;
  using RecvHandler = boost::asio::any_completion_handler<void(std::optional<T>)>;

  void start_send(T item, SendHandler handler) {
    Completions done;
    {
      std::lock_guard g(mu_);
      if (receiver_gone_ || closed_) {
        done.add_send(std::move(handler), false);
      } else if (queue_.size() < capacity_) {
        queue_.push_back(std::move(item));
        done.add_send(std::move(handler), true);
        deliver_locked(done);
      } else {
        pending_send_.emplace(std::move(item), std::move(handler));
      }
    }
    done.run();
  }

  // The fast path of a send: buffers `item` (moving from it) and yields true when it fits, false
  // when the receiver is gone or the channel closed (the item is left alone), nullopt when the
  // channel is full or a sender already waits (then nothing happened: take the waiting path).
  // A waiting async receiver is completed (posted); nothing is posted to the sender.
  std::optional<bool> try_send(T& item) {
    Completions done;
    {
      std::lock_guard g(mu_);
      if (receiver_gone_ || closed_) return false;
      if (pending_send_ || queue_.size() >= capacity_) return std::nullopt;
      queue_.push_back(std::move(item));
      deliver_locked(done);
    }
    done.run();
    return true;
  }

  void start_receive(RecvHandler handler) {
    Completions done;
    {
      std::lock_guard g(mu_);
      pending_recv_.emplace(std::move(handler));
      deliver_locked(done);
    }
    done.run();
  }

  // Takes the next item without waiting: an item, or the end (an empty optional) once closed and
  // drained; nullopt when nothing is there yet.
  std::optional<std::optional<T>> try_receive() {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    Completions done;
    std::optional<std::optional<T>> out;
    {
      std::lock_guard g(mu_);
      out = take_locked(done);
    }
    done.run_noexcept();
    return out;
  }

  // Moves every buffered item to the back of `out` under one lock, without waiting (a waiting
  // sender is let in and taken too). True when the channel is closed and now drained: the end
  // follows the moved items. Throws std::bad_alloc, with nothing taken, when `out` cannot grow
  // for them (a caller that reserved room for a channel's worth never sees it).
  bool try_receive_all(std::vector<T>& out) {
    return take_all([&out](std::size_t count) { out.reserve(out.size() + count); },
                    [&out](T&& item) noexcept { out.push_back(std::move(item)); });
  }

  // As try_receive_all, handing each item to `take` instead, in order. `take` runs under the
  // channel's lock: it must neither throw nor use the channel. Never throws.
  template <class Take>
  bool try_receive_each(Take&& take) noexcept {
    static_assert(std::is_nothrow_invocable_v<Take&, T&&>, "take runs under the lock");
    return take_all([](std::size_t) noexcept {}, take);
  }

  // Sleeps on the condition variable until an item or the end is there (no busy poll: the
  // producer's push wakes it).
  std::optional<T> receive_blocking() {
    Completions done;
    std::optional<std::optional<T>> out;
    {
      std::unique_lock lock(mu_);
      while (queue_.empty() && !closed_) {
        consumer_waiting_ = true;
        cv_.wait(lock);
      }
      consumer_waiting_ = false;
      out = take_locked(done);
    }
    done.run_noexcept();
    return std::move(*out);
  }

  // As receive_blocking, giving up once `timeout` passed without an item or the end: then
  // `timed_out` is set and nullopt returned. Lets a waiting caller look at something else (pending
  // interpreter signals) now and then.
  std::optional<T> receive_blocking_for(std::chrono::nanoseconds timeout, bool& timed_out) {
    timed_out = false;
    Completions done;
    std::optional<std::optional<T>> out;
    {
      std::unique_lock lock(mu_);
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (queue_.empty() && !closed_) {
        consumer_waiting_ = true;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty() &&
            !closed_) {
          consumer_waiting_ = false;
          timed_out = true;
          return std::nullopt;
        }
      }
      consumer_waiting_ = false;
      out = take_locked(done);
    }
    done.run_noexcept();
    return std::move(*out);
  }

  // Producer: no more items.
  void close() noexcept {
    Completions done;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
      deliver_locked(done);
    }
    cv_.notify_all();
    done.run_noexcept();
  }

  // Producer: no more items after `last`, which is kept beside the buffer (never waits for room,
  // allocates nothing). Does nothing once the channel is closed or the receiver gone.
  void close_with(T last) noexcept {
    Completions done;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      last_.emplace(std::move(last));
      closed_ = true;
      deliver_locked(done);
    }
    cv_.notify_all();
    done.run_noexcept();
  }

  // Consumer: gone. Buffered items are dropped; the producer's sends fail from now on.
  void receiver_close() noexcept {
    Completions done;
    Ring<T> dropped;
    std::optional<T> dropped_last;
    {
      std::lock_guard g(mu_);
      receiver_gone_ = true;
      closed_ = true;
      dropped.swap(queue_);
      dropped_last.swap(last_);
      update_ready_locked();
      if (pending_send_) {
        done.add_send(std::move(pending_send_->second), false);
        pending_send_.reset();
      }
      if (pending_recv_) {
        done.add_recv(std::move(*pending_recv_), std::nullopt);
        pending_recv_.reset();
      }
    }
    cv_.notify_all();
    done.run_noexcept();
  }

  bool receiver_gone() const {
    std::lock_guard g(mu_);
    return receiver_gone_;
  }

 private:
  // The handlers an operation completes, called once the lock is released. Fixed room, no
  // allocation: a handler taken out of the state is never lost on the way for lack of memory (its
  // waiting coroutine would be destroyed unanswered, and the state would keep an empty handler that
  // a later completion calls). One operation completes at most two sends (its own, and a waiting
  // one let into the room it made) and one receive.
  struct Completions {
    std::optional<std::pair<SendHandler, bool>> sends[2];
    std::optional<std::pair<RecvHandler, std::optional<T>>> recv;

    void add_send(SendHandler h, bool ok) {
      auto& slot = sends[0] ? sends[1] : sends[0];
      assert(!slot && "one operation completes at most two sends");
      slot.emplace(std::move(h), ok);
    }
    void add_recv(RecvHandler h, std::optional<T> item) {
      assert(!recv && "one operation completes at most one receive");
      recv.emplace(std::move(h), std::move(item));
    }

    // Calls every handler (each posts itself to its own executor). A handler whose post finds no
    // memory is dropped, with the coroutine it owns; the others are still called, and then the
    // first failure is rethrown.
    void run() {
      std::exception_ptr failed;
      auto call = [&failed](auto& slot, auto&&... arg) {
        if (!slot) return;
        try {
          std::move(slot->first)(std::move(arg)...);
        } catch (...) {
          if (!failed) failed = std::current_exception();
        }
      };
      for (auto& s : sends) {
        if (s) call(s, s->second);
      }
      if (recv) call(recv, std::move(recv->second));
      if (failed) std::rethrow_exception(failed);
    }
    // run() for the ends' destructors: a failure is only the handler it drops.
    void run_noexcept() noexcept {
      try {
        run();
      } catch (...) {
      }
    }
  };

  // Takes every buffered item, the waiting sender's and close_with's too, under one lock:
  // `room(count)` first (it may throw, before anything is taken), then `take(item)` for each.
  template <class Room, class Take>
  bool take_all(Room&& room, Take&& take) {
    if (!ready_.load(std::memory_order_acquire)) return false;
    Completions done;
    bool ended = false;
    {
      std::lock_guard g(mu_);
      room(queue_.size() + (pending_send_ ? 1 : 0) + (last_ ? 1 : 0));
      while (!queue_.empty()) {
        take(std::move(queue_.front()));
        queue_.pop_front();
        // No allocation: a waiting sender means the queue was full, so the ring has room for it.
        refill_locked(done);
      }
      if (last_) {
        take(std::move(*last_));
        last_.reset();
      }
      ended = closed_;
      update_ready_locked();
    }
    done.run_noexcept();
    return ended;
  }

  // Moves a waiting sender's item into freed space, once the queue has drained to half its
  // capacity: a producer that outruns its consumer is then woken once per half-capacity of items,
  // not for every item taken (each wake-up is a post to the runtime pool).
  void refill_locked(Completions& done) {
    if (pending_send_ && queue_.size() <= capacity_ / 2) {
      queue_.push_back(std::move(pending_send_->first));
      done.add_send(std::move(pending_send_->second), true);
      pending_send_.reset();
    }
  }

  // Serves a waiting receiver: the front item, or the end once closed and drained.
  void deliver_locked(Completions& done) {
    // Only a receiver asleep in receive_blocking needs the wake-up.
    if (consumer_waiting_ && !queue_.empty()) cv_.notify_one();
    update_ready_locked();
    if (!pending_recv_) return;
    if (!queue_.empty()) {
      std::optional<T> item(std::move(queue_.front()));
      queue_.pop_front();
      done.add_recv(std::move(*pending_recv_), std::move(item));
      pending_recv_.reset();
      refill_locked(done);
    } else if (last_) {
      done.add_recv(std::move(*pending_recv_), std::move(last_));
      last_.reset();
      pending_recv_.reset();
    } else if (closed_) {
      done.add_recv(std::move(*pending_recv_), std::nullopt);
      pending_recv_.reset();
    }
    update_ready_locked();
  }

  // The front item (the last one after the buffer), or the end once closed and drained; nullopt
  // when neither is there.
  std::optional<std::optional<T>> take_locked(Completions& done) {
    std::optional<std::optional<T>> out;
    if (!queue_.empty()) {
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      refill_locked(done);
    } else if (last_) {
      out.emplace(std::move(last_));
      last_.reset();
    } else if (closed_) {
      out.emplace();
    }
    update_ready_locked();
    return out;
  }

  void update_ready_locked() {
    ready_.store(!queue_.empty() || closed_, std::memory_order_release);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Ring<T> queue_;                                          // guarded by mu_
  std::optional<std::pair<T, SendHandler>> pending_send_;  // guarded by mu_
  std::optional<T> last_;  // close_with's item, after the buffer's; guarded by mu_
  std::optional<RecvHandler> pending_recv_;  // guarded by mu_
  bool consumer_waiting_ = false;            // receive_blocking sleeps on cv_; guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  bool receiver_gone_ = false;               // guarded by mu_
  // Mirrors "an item or the end is there" for try_receive, which reads it without mu_ first.
  std::atomic<bool> ready_{false};
};

// Wraps `handler` so that calling it posts the completion to the handler's own executor, which
// counts as outstanding work while the operation waits (posting_handler.hpp): a caller's
// io_context (block_on) must not run out of work while its coroutine waits for an item from
// another thread.
template <class Sig, class Handler>
boost::asio::any_completion_handler<Sig> posting(Handler handler) {
  return PostingHandler<Handler>(std::move(handler));
}

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelSender() { close(); }

  // Sends `item`, waiting while the channel is full. Completes with true once the item is
  // buffered, or false when the receiver is gone (the item is dropped; the producer should stop).
  template <class Token>
  auto async_send(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> s, T it) {
          s->start_send(std::move(it), detail::posting<void(bool)>(std::move(handler)));
        },
        token, s_, std::move(item));
  }
  // As async_send. An item that fits is buffered at once, without a suspension or a post: a
  // producer that keeps ahead of its consumer runs on without a round trip through its executor.
  boost::asio::awaitable<bool> send(T item) {
    if (std::optional<bool> sent = s_->try_send(item)) co_return *sent;
    co_return co_await async_send(std::move(item), boost::asio::use_awaitable);
  }

  // Ends the stream after the items already buffered. Idempotent; the destructor calls it.
  void close() noexcept {
    if (s_) s_->close();
  }
  // Ends the stream after the items already buffered and then `last`, which needs no room and no
  // memory: the end of a producer that ran out of memory (see above). Does nothing once closed or
  // when the receiver is gone.
  void close_with(T last) noexcept {
    if (s_) s_->close_with(std::move(last));
  }
  // Whether the receiver has gone (a producer may stop early without sending).
  bool receiver_gone() const { return s_ && s_->receiver_gone(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next item, or nullopt once the sender closed and every buffered item was read (or after
  // close()). Does not support per-operation cancellation.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> s) {
          s->start_receive(detail::posting<void(std::optional<T>)>(std::move(handler)));
        },
        token, s_);
  }
  boost::asio::awaitable<std::optional<T>> receive() {
    return async_receive(boost::asio::use_awaitable);
  }

  // As receive(), blocking the calling thread on a condition variable. For foreign threads only
  // (Python's, with the GIL released): on a runtime worker it would stall the pool.
  std::optional<T> receive_blocking() { return s_->receive_blocking(); }
  // As receive_blocking, for at most `timeout`: `timed_out` tells a timeout from the end.
  std::optional<T> receive_blocking_for(std::chrono::nanoseconds timeout, bool& timed_out) {
    return s_->receive_blocking_for(timeout, timed_out);
  }
  // The next item without waiting: an item, or the end (an empty optional); nullopt when nothing is
  // there yet. Safe on any thread.
  std::optional<std::optional<T>> try_receive() { return s_->try_receive(); }

  // Every buffered item at once, moved to the back of `out` (one lock for all, where try_receive
  // takes one per item); true when the end follows them. Never waits. Throws std::bad_alloc, with
  // nothing taken, when `out` cannot grow for them.
  bool try_receive_all(std::vector<T>& out) { return s_->try_receive_all(out); }
  // As try_receive_all, each item handed to `take` (which runs under the channel's lock: it must
  // neither throw nor use the channel). Never throws: a reader with room for a channel's worth of
  // items takes them without allocating.
  template <class Take>
  bool try_receive_each(Take&& take) noexcept {
    return s_->try_receive_each(std::forward<Take>(take));
  }

  // Drops what is buffered and makes the producer's sends fail. Idempotent; the destructor calls
  // it. Never throws.
  void close() noexcept {
    if (s_) s_->receiver_close();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel of `capacity` items (at least 1). The two ends may move to different threads.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace welko::core
