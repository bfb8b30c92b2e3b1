#pragma once
// AbortSignal: a shared, thread-safe cancellation flag with waiters.
// Copies share one state; cancel() from any thread is final and wakes every waiter on its own
// executor. Absent signals (std::optional<AbortSignal> empty) mean "never aborted".

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "core/runtime/posting_handler.hpp"

namespace welko::core {

namespace detail {
struct AbortState;
// `wake` posts the waiter's handler to its own executor when called.
void abort_async_wait(const std::shared_ptr<AbortState>& state,
                      boost::asio::any_completion_handler<void()> wake,
                      boost::asio::cancellation_slot slot);
}  // namespace detail

class AbortSignal {
 public:
  AbortSignal();

  // Cancels the signal (idempotent). Callable from any thread, including Python threads. Never
  // throws: a waiter whose wake-up cannot be posted for lack of memory is dropped.
  void cancel() const;
  bool cancelled() const;

  // Completes once the signal is cancelled (at once when it already is). Honours per-operation
  // cancellation (for races with `||`): a cancelled wait completes normally, so callers that need
  // to know whether the abort happened check cancelled() afterwards.
  template <class Token>
  auto async_wait(Token&& token) const {
    return boost::asio::async_initiate<Token, void()>(
        [](auto handler, std::shared_ptr<detail::AbortState> st) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          // Keeps the waiter's context from running out of work while it waits (a per-call
          // io_context would otherwise return with the waiter pending).
          detail::abort_async_wait(st, PostingHandler<decltype(handler)>(std::move(handler)), slot);
        },
        token, state_);
  }
  // async_wait(use_awaitable).
  boost::asio::awaitable<void> wait() const;

  bool same_as(const AbortSignal& o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<detail::AbortState> state_;
};

}  // namespace welko::core
