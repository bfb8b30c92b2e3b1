#pragma once
// PostingHandler: wraps a completion handler that another thread will call, so that calling the
// wrapper posts the completion to the handler's own executor (never runs it on the caller's
// thread), and that executor counts as having work until then: a caller's io_context (block_on)
// must not run out of work while its coroutine waits for another thread.
//
// The order of the two members is the point. A wrapper destroyed uncalled (its waiter dropped)
// destroys the handler first, the waiting coroutine's frames with it, which may still touch their
// context, and only then lets the context run out of work and its owner destroy it. A lambda that
// captures both would not do: the order of a closure's members is unspecified.
//
// Memory: calling it allocates the posted operation; should that fail (std::bad_alloc), the
// handler is destroyed with the wrapper. Threads: called and destroyed on any thread, once.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <utility>

namespace welko::core {

template <class Handler>
class PostingHandler {
 public:
  explicit PostingHandler(Handler handler)
      : ex_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args... args) {
    boost::asio::post(ex_, [h = std::move(handler_), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }

 private:
  using Executor =
      decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                   boost::asio::execution::outstanding_work.tracked));
  Executor ex_;  // declared first: released after the handler is gone
  Handler handler_;
};

}  // namespace welko::core
