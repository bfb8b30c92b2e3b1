#pragma once
// How the curl engines hand a result to the coroutine that waits for it: a Waiter holds the
// waiting handler and a work guard on its executor, and completes it by a post to that executor,
// or, inside an event a caller's engine drives, by a deferral to a list that the engine runs in
// place once libcurl has returned (DeferredList).
//
// Memory: a Waiter takes what its completion will need when it is set (the erased handler and the
// posted operation, PreparedPost), and set() leaves the handler with its caller when that cannot be
// had. Completing it then allocates nothing on an io_context: a handler is never lost on the way,
// since losing it would destroy the coroutine that waits, unanswered.
//
// Threads: a Waiter is guarded by the lock of what it waits on (Transfer::mu); it never resumes a
// coroutine on the transport thread or inside a lock.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/external_work.hpp"
#include "transport/http/http_client.hpp"

namespace welko::transport::curl {

namespace asio = boost::asio;
using core::CoreError;
using core::Result;

using HeadSignature = void(Result<ClientResponse>);
// A body reader is only woken up; it takes the item itself once it runs. A wake-up that loses a
// race (`||`) therefore carries no data that could be thrown away with it.
using WakeSignature = void();
using WorkGuard = asio::executor_work_guard<asio::any_io_executor>;

// Completions held back until libcurl has returned (Engine::on_ready), then run in place.
using DeferredList = std::vector<asio::any_completion_handler<void()>>;

// Posts `handler(arg...)` to the handler's own executor. Never throws: should the post find no
// memory, the handler is dropped, and the coroutine it owns with it; the last resort of a path that
// has nothing prepared to hand the handler over with.
template <class Handler, class... Arg>
void post_or_drop(Handler&& handler, Arg&&... arg) noexcept {
  try {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::forward<Handler>(handler), ... a = std::forward<Arg>(arg)]() mutable {
      std::move(h)(std::move(a)...);
    });
  } catch (...) {
  }
}

template <class Signature>
struct PreparedPost;

// A completion's posted operation, made while the handler is set (Waiter::set), so that handing the
// result over later needs no memory: a post that failed for lack of memory would destroy the
// handler, and with it the coroutine waiting for the result, which then never learns it (a stream
// seemed to end, a race waited for its other side). Posted straight to an io_context's scheduler
// (post_immediate_completion takes an operation that exists already); frees itself once run, or
// when the context is destroyed with it still queued.
template <class... Args>
struct PreparedPost<void(Args...)> : asio::detail::scheduler_operation {
  PreparedPost() : asio::detail::scheduler_operation(&PreparedPost::do_complete) {}

  asio::any_completion_handler<void(Args...)> handler;
  std::optional<std::tuple<Args...>> args;

  static void do_complete(void* owner, asio::detail::scheduler_operation* base,
                          const boost::system::error_code&, std::size_t) {
    std::unique_ptr<PreparedPost> self(static_cast<PreparedPost*>(base));
    if (owner == nullptr) return;  // the context is destroyed: the handler goes unrun
    auto h = std::move(self->handler);
    auto a = std::move(*self->args);
    self.reset();
    std::apply([&h](auto&... v) { std::move(h)(std::move(v)...); }, a);
  }
};

// A waiting consumer: its handler, and a work guard that keeps its executor's run() from returning
// while the transport thread holds the handler.
//
// Members are destroyed in reverse order: a waiter destroyed unanswered destroys its handler (the
// waiting coroutine's frames, which may still touch their context) first, then lets the context
// run out of work, and counts its hold off last.
template <class Signature>
struct Waiter {
  // Taken (await_head, await_wake) when the transport thread's engine serves a coroutine of an
  // io_context: released last, or by complete() once its post has returned
  // (core/runtime/external_work.hpp).
  core::ExternalHold hold;
  std::optional<WorkGuard> work;
  asio::any_completion_handler<Signature> handler;
  // The posted operation of the completion, made by set() (see PreparedPost).
  std::unique_ptr<PreparedPost<Signature>> post;

  explicit operator bool() const { return static_cast<bool>(handler); }

  // A completion held back (complete_or_defer): the handler, its executor's work guard and the
  // arguments it is to be called with.
  template <class... Arg>
  struct Deferred {
    std::optional<WorkGuard> guard;  // before the handler: released after it (see Waiter)
    asio::any_completion_handler<Signature> h;
    std::tuple<Arg...> args;
    void operator()() {
      std::apply([this](auto&... a) { std::move(h)(std::move(a)...); }, args);
    }
  };

  // The lambda-like holder set() erases the handler behind (see set()).
  template <class Handler>
  struct Hidden {
    Handler inner;
    template <class... Arg>
    void operator()(Arg&&... arg) {
      std::move(inner)(std::forward<Arg>(arg)...);
    }
  };

  // Takes the handler out of `h`, or, should there be no memory to hold it, throws
  // std::bad_alloc and leaves it in `h`: the handler owns the awaiting coroutine, and a handler
  // lost on the way would drop the call without an answer (a race it is part of would then wait
  // for its other side).
  template <class Handler>
  void set(std::optional<Handler>& h) {
    if (!post) post = std::make_unique<PreparedPost<Signature>>();
    auto ex = asio::get_associated_executor(*h);
    work.emplace(asio::any_io_executor(ex));
    // Two traps of Boost 1.81's any_completion_handler: its move assignment wraps the handler in
    // another one (it copies from an lvalue) and recurses without end on first use, so it is built
    // and swapped in; and it would take over the handler's cancellation slot, which we install our
    // own handler into, freeing its state under it. The holder carries no slot. Its storage is
    // allocated before the holder is moved into it, so on failure the holder still has it.
    Hidden<Handler> hidden{std::move(*h)};
    h.reset();
    try {
      asio::any_completion_handler<Signature>(std::move(hidden)).swap(handler);
    } catch (...) {
      work.reset();
      h.emplace(std::move(hidden.inner));
      throw;
    }
  }

  // Like complete(), or, with a list, held back there to be run in place once the caller's engine
  // is out of libcurl and out of every lock (the caller's context runs it on its own thread).
  // Never throws: with no memory to hold the completion back, it is posted instead; only when
  // that fails too is the handler dropped (see complete_noexcept). Call it outside the lock of
  // what the handler waits on, for the same reason.
  template <class... Arg>
  void complete_or_defer(DeferredList* defer, Arg&&... arg) noexcept {
    if (defer == nullptr || hold) {
      complete_noexcept(std::forward<Arg>(arg)...);
      return;
    }
    try {
      defer->reserve(defer->size() + 1);
    } catch (...) {
      complete_noexcept(std::forward<Arg>(arg)...);
      return;
    }
    Deferred<std::decay_t<Arg>...> d{
        std::move(work), std::move(handler), {std::forward<Arg>(arg)...}};
    work.reset();
    // The list's element takes its storage before the completion is moved into it: on failure the
    // completion is still here, whole.
    try {
      defer->emplace_back(std::move(d));
    } catch (...) {
      try {
        auto ex = d.guard->get_executor();
        asio::post(ex, std::move(d));
      } catch (...) {
      }
    }
  }

  // complete() for a path that must not throw (one that runs because memory ran out): should
  // the completion not be posted for lack of memory, the handler is destroyed, and the coroutine
  // it owns with it. Call it outside the lock of what the handler waits on: that coroutine may
  // own what takes the lock as it goes.
  template <class... Arg>
  void complete_noexcept(Arg&&... arg) noexcept {
    try {
      complete(std::forward<Arg>(arg)...);
    } catch (...) {
    }
  }

  // Posts the completion to the waiter's own executor: never resumes a coroutine on the transport
  // thread or inside a lock.
  template <class... Arg>
  void complete(Arg&&... arg) {
    // Declared before the guard: released after it, once nothing here touches the context.
    core::ExternalHold done_with_context = std::move(hold);
    auto guard = std::move(work);
    work.reset();
    auto ex = guard->get_executor();
    if (const auto* io = ex.template target<asio::io_context::executor_type>();
        io != nullptr && post) {
      // Nothing here allocates (see PreparedPost).
      PreparedPost<Signature>* op = post.release();
      handler.swap(op->handler);
      op->args.emplace(std::forward<Arg>(arg)...);
      // `guard` stays here until the post has returned: the operation counts as the context's work
      // once queued, and may run, and the context's run() return, before this thread is out of
      // the scheduler's wake-up (a context destroyed under it).
      asio::use_service<asio::detail::scheduler>(io->context())
          .post_immediate_completion(op, false);
      return;
    }
    auto h = std::move(handler);
    asio::post(ex, [h = std::move(h), ... a = std::forward<Arg>(arg)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }
};

}  // namespace welko::transport::curl
