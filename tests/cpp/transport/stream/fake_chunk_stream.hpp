#pragma once
// Test doubles for body streams: a scripted ByteChunkStream whose items come from a list, with an
// optional pause before each item (on the awaiting coroutine's executor), and a helper that runs a
// coroutine to completion on a private io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "transport/stream/stream_response.hpp"

namespace welko::transport::testing {

struct ScriptedItem {
  std::chrono::milliseconds delay{0};
  std::optional<ByteChunk> item;  // none: the end of the stream (and stay pending past `delay`)
};

class ScriptedChunkStream final : public core::AsyncStream<ByteChunk> {
 public:
  explicit ScriptedChunkStream(std::deque<ScriptedItem> script, std::shared_ptr<int> polls = {},
                               std::shared_ptr<bool> destroyed = {})
      : script_(std::move(script)), polls_(std::move(polls)), destroyed_(std::move(destroyed)) {}
  ~ScriptedChunkStream() override {
    if (destroyed_) *destroyed_ = true;
  }

  boost::asio::awaitable<std::optional<ByteChunk>> next() override {
    if (polls_) ++*polls_;
    if (script_.empty()) co_return std::nullopt;
    ScriptedItem s = std::move(script_.front());
    script_.pop_front();
    if (s.delay.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, s.delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return std::move(s.item);
  }

 private:
  std::deque<ScriptedItem> script_;
  std::shared_ptr<int> polls_;
  std::shared_ptr<bool> destroyed_;
};

inline ByteChunkStream chunks_of(std::initializer_list<std::string> parts) {
  std::deque<ScriptedItem> s;
  for (const auto& p : parts) s.push_back({std::chrono::milliseconds(0), ByteChunk(p)});
  return std::make_unique<ScriptedChunkStream>(std::move(s));
}

// Runs `work` on a fresh io_context on this thread and returns its result; rethrows what escapes
// the coroutine. The result travels through a void wrapper: co_spawn's typed completion would need
// a default-constructible T, which Result<T> is not.
template <class T>
T run_coro(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr err;
  auto wrapper = [](boost::asio::awaitable<T> w,
                    std::optional<T>& o) -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(w));
  };
  boost::asio::co_spawn(ctx, wrapper(std::move(work), out), [&](std::exception_ptr e) { err = e; });
  ctx.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace welko::transport::testing
