#pragma once
// `a || b` for awaitables: the first operand to finish decides, whether it returned or threw.
//
// Why not Boost's experimental awaitable_operators::operator||: in Boost 1.81 it waits for the
// first operand to *succeed* (wait_for_one_success). An operand that throws (std::bad_alloc from a
// coroutine frame or a handler, when the process is out of memory) is then set aside, and the race
// goes on until the other operand finishes: a read raced against a deadline waits for the whole
// deadline and reports a time-out that names the wrong cause, and a read raced against an abort
// that never comes waits for ever. Here the first operand to finish wins: a value is returned in
// the variant, an exception is rethrown to the awaiting coroutine, at once. Either way the other
// operand is cancelled and has finished before the race returns (its exception, if it threw one
// too, is dropped).
//
// The operand types and the result follow Boost's operator||: `void` operands give
// std::monostate alternatives, and a left operand that is itself a race (a std::variant) is
// flattened, so `a || b || c` yields std::variant<A, B, C>.
//
// An operand that is torn down unfinished finishes by throwing std::bad_alloc. That is what memory
// running out does to a coroutine when Asio drops the handler that was to resume it (an
// operation's completion could not be handed to its executor, say): the coroutine's frames are
// destroyed without it completing, and a race waiting for it would wait for ever.
//
// Use: `using welko::core::race_operators::operator||;` where the race is written. Costs what
// Boost's operator costs (a frame for the race and one per operand). Runs on the awaiting
// coroutine's executor.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace welko::core::race_operators {

namespace race_detail {
namespace asio = boost::asio;
namespace boost_ops = boost::asio::experimental::awaitable_operators::detail;
using asio::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

// The completion handler of one operand's co_spawn: the group's handler for that operand, which
// completes it once, with what the operand's coroutine gave. Dropped unrun (the coroutine was torn
// down unfinished), it completes the operand with std::bad_alloc instead, posted to the executor
// the operand ran on (never inside the destructor, which may run while a context is being torn
// down; and not to the group handler's own associated executor, which is the system executor's
// threads when it has none), after clearing the operand's cancellation slot, whose handler may
// point into the destroyed frames. Move-only; a moved-from one is inert.
template <class Executor, class Handler, class... Values>
class OperandHandler {
 public:
  OperandHandler(Executor ex, Handler h) : ex_(std::move(ex)), handler_(std::move(h)) {}
  OperandHandler(OperandHandler&& o) noexcept(std::is_nothrow_move_constructible_v<Handler>)
      : ex_(o.ex_), handler_(std::move(o.handler_)) {
    o.handler_.reset();
  }
  OperandHandler& operator=(OperandHandler&&) = delete;
  ~OperandHandler() {
    if (!handler_) return;
    try {
      asio::get_associated_cancellation_slot(*handler_).clear();
      auto ex = asio::get_associated_executor(*handler_, ex_);
      asio::post(ex, [h = std::move(*handler_)]() mutable {
        std::move(h)(std::make_exception_ptr(std::bad_alloc()), Values()...);
      });
    } catch (...) {
      // No memory to hand the failure over: the race waits as it would have without this.
    }
  }

  void operator()(std::exception_ptr e, Values... v) {
    Handler h = std::move(*handler_);
    handler_.reset();
    std::move(h)(std::move(e), std::move(v)...);
  }

  const Handler& inner() const noexcept { return *handler_; }

 private:
  Executor ex_;
  std::optional<Handler> handler_;
};

template <class T>
struct OperandSignature {
  using type = void(std::exception_ptr, T);
  template <class Executor, class Handler>
  using handler = OperandHandler<Executor, Handler, T>;
};
template <>
struct OperandSignature<void> {
  using type = void(std::exception_ptr);
  template <class Executor, class Handler>
  using handler = OperandHandler<Executor, Handler>;
};

// One operand as an operation of the parallel group: co_spawn of `a` on `ex`, with the group's
// handler held by an OperandHandler.
template <class T, class Executor>
auto operand(Executor ex, asio::awaitable<T, Executor> a) {
  return [ex = std::move(ex), a = std::move(a)](auto&& token) mutable {
    using Sig = typename OperandSignature<T>::type;
    return asio::async_initiate<decltype(token), Sig>(
        [](auto handler, Executor e, asio::awaitable<T, Executor> aw) {
          using Wrapped =
              typename OperandSignature<T>::template handler<Executor, decltype(handler)>;
          asio::co_spawn(e, std::move(aw), Wrapped(e, std::move(handler)));
        },
        token, ex, std::move(a));
  };
}

// Moves the alternative of `source` into the wider variant, at the same index.
template <class Wide, std::size_t I = 0, class Source>
Wide widen(Source& source) {
  if constexpr (I + 1 < std::variant_size_v<Source>) {
    if (source.index() != I) return widen<Wide, I + 1>(source);
  }
  return Wide{std::in_place_index<I>, std::move(std::get<I>(source))};
}
}  // namespace race_detail

template <class Executor>
boost::asio::awaitable<std::variant<std::monostate, std::monostate>, Executor> operator||(
    boost::asio::awaitable<void, Executor> t, boost::asio::awaitable<void, Executor> u) {
  namespace d = race_detail;
  using R = std::variant<std::monostate, std::monostate>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, ex0, ex1] =
      co_await d::make_parallel_group(d::operand(ex, std::move(t)), d::operand(ex, std::move(u)))
          .async_wait(d::wait_for_one(), d::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return R{std::in_place_index<0>};
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return R{std::in_place_index<1>};
}

template <class U, class Executor>
boost::asio::awaitable<std::variant<std::monostate, U>, Executor> operator||(
    boost::asio::awaitable<void, Executor> t, boost::asio::awaitable<U, Executor> u) {
  namespace d = race_detail;
  using R = std::variant<std::monostate, U>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, ex0, ex1, r1] =
      co_await d::make_parallel_group(d::operand(ex, std::move(t)),
                                      d::operand(ex, d::boost_ops::awaitable_wrap(std::move(u))))
          .async_wait(d::wait_for_one(), d::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return R{std::in_place_index<0>};
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return R{std::in_place_index<1>, std::move(d::boost_ops::awaitable_unwrap<U>(r1))};
}

template <class T, class Executor>
boost::asio::awaitable<std::variant<T, std::monostate>, Executor> operator||(
    boost::asio::awaitable<T, Executor> t, boost::asio::awaitable<void, Executor> u) {
  namespace d = race_detail;
  using R = std::variant<T, std::monostate>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, ex0, r0, ex1] =
      co_await d::make_parallel_group(d::operand(ex, d::boost_ops::awaitable_wrap(std::move(t))),
                                      d::operand(ex, std::move(u)))
          .async_wait(d::wait_for_one(), d::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return R{std::in_place_index<0>, std::move(d::boost_ops::awaitable_unwrap<T>(r0))};
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return R{std::in_place_index<1>};
}

template <class T, class U, class Executor>
boost::asio::awaitable<std::variant<T, U>, Executor> operator||(
    boost::asio::awaitable<T, Executor> t, boost::asio::awaitable<U, Executor> u) {
  namespace d = race_detail;
  using R = std::variant<T, U>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, ex0, r0, ex1, r1] =
      co_await d::make_parallel_group(d::operand(ex, d::boost_ops::awaitable_wrap(std::move(t))),
                                      d::operand(ex, d::boost_ops::awaitable_wrap(std::move(u))))
          .async_wait(d::wait_for_one(), d::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return R{std::in_place_index<0>, std::move(d::boost_ops::awaitable_unwrap<T>(r0))};
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return R{std::in_place_index<1>, std::move(d::boost_ops::awaitable_unwrap<U>(r1))};
}

// A race of a race and one more operand: the variant is flattened.
template <class... T, class Executor>
boost::asio::awaitable<std::variant<T..., std::monostate>, Executor> operator||(
    boost::asio::awaitable<std::variant<T...>, Executor> t,
    boost::asio::awaitable<void, Executor> u) {
  namespace d = race_detail;
  using R = std::variant<T..., std::monostate>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, ex0, r0, ex1] =
      co_await d::make_parallel_group(d::operand(ex, d::boost_ops::awaitable_wrap(std::move(t))),
                                      d::operand(ex, std::move(u)))
          .async_wait(d::wait_for_one(), d::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return d::widen<R>(d::boost_ops::awaitable_unwrap<std::variant<T...>>(r0));
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return R{std::in_place_index<sizeof...(T)>};
}

template <class... T, class U, class Executor>
boost::asio::awaitable<std::variant<T..., U>, Executor> operator||(
    boost::asio::awaitable<std::variant<T...>, Executor> t, boost::asio::awaitable<U, Executor> u) {
  namespace d = race_detail;
  using R = std::variant<T..., U>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, ex0, r0, ex1, r1] =
      co_await d::make_parallel_group(d::operand(ex, d::boost_ops::awaitable_wrap(std::move(t))),
                                      d::operand(ex, d::boost_ops::awaitable_wrap(std::move(u))))
          .async_wait(d::wait_for_one(), d::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return d::widen<R>(d::boost_ops::awaitable_unwrap<std::variant<T...>>(r0));
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return R{std::in_place_index<sizeof...(T)>, std::move(d::boost_ops::awaitable_unwrap<U>(r1))};
}

}  // namespace welko::core::race_operators

namespace boost::asio {
// The operand's handler has the executor, cancellation slot and allocator of the group's.
template <template <class, class> class Associator, class Executor, class Handler, class... Values,
          class Default>
struct associator<
    Associator,
    welko::core::race_operators::race_detail::OperandHandler<Executor, Handler, Values...>, Default>
    : Associator<Handler, Default> {
  using Wrapped =
      welko::core::race_operators::race_detail::OperandHandler<Executor, Handler, Values...>;
  static typename Associator<Handler, Default>::type get(const Wrapped& h) noexcept {
    return Associator<Handler, Default>::get(h.inner());
  }
  static auto get(const Wrapped& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.inner(), d)) {
    return Associator<Handler, Default>::get(h.inner(), d);
  }
};
}  // namespace boost::asio
