#include "core/runtime/abort_signal.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <list>
#include <mutex>

namespace welko::core {

namespace detail {

struct AbortState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::list<Waiter> waiters;  // guarded by mu
  std::uint64_t next_id = 0;  // guarded by mu
};

namespace {
// `wake` posts to the waiter's own executor: never resumes the waiter inline on the cancelling
// thread.
void complete(boost::asio::any_completion_handler<void()> wake) { std::move(wake)(); }
}  // namespace

void abort_async_wait(const std::shared_ptr<AbortState>& st,
                      boost::asio::any_completion_handler<void()> handler,
                      boost::asio::cancellation_slot slot) {
  std::unique_lock lock(st->mu);
  if (st->cancelled.load(std::memory_order_acquire)) {
    lock.unlock();
    complete(std::move(handler));
    return;
  }
  const std::uint64_t id = st->next_id++;
  st->waiters.push_back({id, std::move(handler)});
  if (slot.is_connected()) {
    std::weak_ptr<AbortState> weak = st;
    slot.assign([weak, id](boost::asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      boost::asio::any_completion_handler<void()> h;
      {
        std::lock_guard g(s->mu);
        for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
          if (it->id == id) {
            // Boost 1.81's any_completion_handler move assignment recurses; swap instead.
            h.swap(it->handler);
            s->waiters.erase(it);
            break;
          }
        }
      }
      if (h) complete(std::move(h));
    });
  }
}

}  // namespace detail

AbortSignal::AbortSignal() : state_(std::make_shared<detail::AbortState>()) {}

void AbortSignal::cancel() const {
  std::list<detail::AbortState::Waiter> woken;
  {
    std::lock_guard g(state_->mu);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    woken.swap(state_->waiters);
  }
  // One waiter whose wake-up cannot be posted (no memory) is dropped, and the coroutine it owns
  // with it; the others are still woken, and cancel() does not throw: it runs in destructors.
  for (auto& w : woken) {
    try {
      detail::complete(std::move(w.handler));
    } catch (...) {
    }
  }
}

bool AbortSignal::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> AbortSignal::wait() const {
  co_await async_wait(boost::asio::use_awaitable);
}

}  // namespace welko::core
