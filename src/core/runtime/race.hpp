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
// Use: `using welko::core::race_operators::operator||;` where the race is written. Costs what
// Boost's operator costs (a frame for the race and one per operand). Runs on the awaiting
// coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>
#include <variant>

namespace welko::core::race_operators {

namespace race_detail {
namespace asio = boost::asio;
namespace boost_ops = boost::asio::experimental::awaitable_operators::detail;
using asio::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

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
      co_await d::make_parallel_group(boost::asio::co_spawn(ex, std::move(t), d::deferred),
                                      boost::asio::co_spawn(ex, std::move(u), d::deferred))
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
      co_await d::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(t), d::deferred),
          boost::asio::co_spawn(ex, d::boost_ops::awaitable_wrap(std::move(u)), d::deferred))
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
      co_await d::make_parallel_group(
          boost::asio::co_spawn(ex, d::boost_ops::awaitable_wrap(std::move(t)), d::deferred),
          boost::asio::co_spawn(ex, std::move(u), d::deferred))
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
      co_await d::make_parallel_group(
          boost::asio::co_spawn(ex, d::boost_ops::awaitable_wrap(std::move(t)), d::deferred),
          boost::asio::co_spawn(ex, d::boost_ops::awaitable_wrap(std::move(u)), d::deferred))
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
      co_await d::make_parallel_group(
          boost::asio::co_spawn(ex, d::boost_ops::awaitable_wrap(std::move(t)), d::deferred),
          boost::asio::co_spawn(ex, std::move(u), d::deferred))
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
      co_await d::make_parallel_group(
          boost::asio::co_spawn(ex, d::boost_ops::awaitable_wrap(std::move(t)), d::deferred),
          boost::asio::co_spawn(ex, d::boost_ops::awaitable_wrap(std::move(u)), d::deferred))
          .async_wait(d::wait_for_one(), d::deferred);
  if (order[0] == 0) {
    if (ex0) std::rethrow_exception(ex0);
    co_return d::widen<R>(d::boost_ops::awaitable_unwrap<std::variant<T...>>(r0));
  }
  if (ex1) std::rethrow_exception(ex1);
  co_return R{std::in_place_index<sizeof...(T)>, std::move(d::boost_ops::awaitable_unwrap<U>(r1))};
}

}  // namespace welko::core::race_operators
