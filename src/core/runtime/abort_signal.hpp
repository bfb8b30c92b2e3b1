#pragma once
// AbortSignal: a shared, thread-safe cancellation flag with waiters.
// Copies share one state; cancel() from any thread is final and wakes every waiter on its own
// executor. Absent signals (std::optional<AbortSignal> empty) mean "never aborted".

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>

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
          // The tracked executor keeps the waiter's context alive while it waits (a per-call
          // io_context would otherwise run out of work and return with the waiter pending).
          auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
          detail::abort_async_wait(
              st, [h = std::move(handler), ex]() mutable { boost::asio::post(ex, std::move(h)); },
              slot);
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
