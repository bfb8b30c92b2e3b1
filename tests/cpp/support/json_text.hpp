#pragma once
// Small helpers shared by the tests: JSON literals in, compact JSON text out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"

namespace welko::test {

// Test literals only: they hold no "-0" or imprecise doubles, which is where boost's parser
// differs.
inline boost::json::value json(std::string_view text) { return boost::json::parse(text); }

inline std::string text(const boost::json::value& v) { return core::json::value_to_string(v); }

// Runs a coroutine to its end on a private io_context on this thread.
inline void run_sync(boost::asio::awaitable<void> work) {
  boost::asio::io_context ctx(1);
  boost::asio::co_spawn(ctx, std::move(work), boost::asio::detached);
  ctx.run();
}

}  // namespace welko::test
