#pragma once
// failed_awaitable: an awaitable that yields an error. For a plain function that hands back the
// coroutine it calls (so that no forwarding frame of its own is allocated per call) and finds an
// error before it gets there: its callers still await one awaitable either way. The error path
// alone pays a frame. Nothing runs until it is awaited; any executor's coroutine may await it.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "core/core_error.hpp"
#include "core/result.hpp"

namespace welko::core {

template <class T>
boost::asio::awaitable<Result<T>> failed_awaitable(CoreError error) {
  co_return std::move(error);
}

}  // namespace welko::core
