#pragma once
// Test helper: runs a coroutine to completion on a fresh io_context on the calling thread, like
// core::block_on, for any result type (co_spawn's handler form wants a default-constructible
// result, which Result<T> is not, so the value is passed out through an optional).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

namespace welko::testing {

template <class T>
T run_coro(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx(1);
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx,
      [&out, w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(w));
      },
      boost::asio::detached);
  ctx.run();
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

}  // namespace welko::testing
