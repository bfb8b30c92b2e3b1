#include "core/runtime/join.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

// g++ 12 pairs the coroutine frame's delete with the wrong allocation function when it inlines
// Asio's recycling frame allocator: a known false positive of that compiler on coroutine frames.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace welko::core {

namespace {

namespace asio = boost::asio;

// The awaiting coroutine's handler as use_awaitable hands it to an initiation: held by value in
// the join's state, so that storing it needs no memory.
using JoinerHandler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
static_assert(std::is_nothrow_move_constructible_v<JoinerHandler>);

struct JoinState {
  JoinState(std::size_t count, std::span<std::exception_ptr> failure_slots)
      : n(count),
        failures(failure_slots),
        signals(new asio::cancellation_signal[count]),
        done(new std::atomic<bool>[count] {}),
        pending(count + 1),
        dropped(std::make_exception_ptr(std::bad_alloc())) {}

  const std::size_t n;
  const std::span<std::exception_ptr> failures;
  // One per task, bound to its co_spawn: how a cancellation of the joiner reaches it.
  const std::unique_ptr<asio::cancellation_signal[]> signals;
  // Task i has finished (or was never started, or was dropped): nothing more is passed to it.
  const std::unique_ptr<std::atomic<bool>[]> done;
  // Tasks not yet finished, plus one for the joiner until its handler is stored: whoever takes
  // it to zero resumes the joiner.
  std::atomic<std::size_t> pending;
  // The failure of a task whose coroutine was destroyed before it finished: its wake-up was
  // dropped, which welko's waits do only when memory ran out. Made here: that path cannot.
  const std::exception_ptr dropped;
  std::optional<JoinerHandler> joiner;  // set by the initiation, taken by the last arrival

  // On the joiner's executor, which runs one handler at a time (join.hpp): no task is running
  // while its signal is emitted.
  void pass_on(asio::cancellation_type_t type) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!done[i].load(std::memory_order_acquire)) signals[i].emit(type);
    }
  }

  // Counts one arrival: a task that finished, or the joiner now waiting. The last resumes the
  // joiner here, on this thread; nothing of this state is used after that (the joiner may end
  // the join, and the caller's spans with it).
  void arrive() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    JoinerHandler handler(std::move(*joiner));
    joiner.reset();
    std::move(handler)();
  }

  // Task i ended without finishing: its coroutine was destroyed (its context torn down, or its
  // wake-up dropped). Runs inside that destruction, so when it is the last, the joiner is not
  // resumed from here: its handler is let go, and the joiner's coroutine with it, as happens to
  // any coroutine whose operation is destroyed unfinished.
  void drop(std::size_t i) noexcept {
    failures[i] = dropped;
    done[i].store(true, std::memory_order_release);
    if (pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (joiner) {
      JoinerHandler handler(std::move(*joiner));
      joiner.reset();
    }
  }

  // co_spawn of task i threw: unless the task ran to its end inside co_spawn (which failed on
  // its way out), it never ran.
  void not_started(std::size_t i, std::exception_ptr failure) noexcept {
    if (done[i].exchange(true, std::memory_order_acq_rel)) return;
    failures[i] = std::move(failure);
    // Never the last: the joiner's own count is still held.
    pending.fetch_sub(1, std::memory_order_acq_rel);
  }
};

// Lives in a task's coroutine: reports how the task ended, or, destroyed before that, that it was
// dropped.
class Arrival {
 public:
  Arrival(JoinState& state, std::size_t index) : state_(state), index_(index) {}
  ~Arrival() {
    if (!arrived_) state_.drop(index_);
  }
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  void arrive(std::exception_ptr failure) {
    arrived_ = true;
    state_.failures[index_] = std::move(failure);
    state_.done[index_].store(true, std::memory_order_release);
    state_.arrive();
  }

 private:
  JoinState& state_;
  const std::size_t index_;
  bool arrived_ = false;
};

// A task's own coroutine thread. The task's exception is its failure; what can still leave here
// is the joiner's, resumed inside arrive() (see Spawned).
asio::awaitable<void> run_task(std::shared_ptr<JoinState> state, std::size_t index,
                               asio::awaitable<void> task) {
  Arrival arrival(*state, index);
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  arrival.arrive(std::move(failure));
}

// co_spawn's completion of a task. It keeps the state, and with it the task's cancellation
// signal, until co_spawn is done with both. An exception here is the joiner's, thrown on while
// it ran inside the last task: passed on as if it had left the handler that resumed the joiner.
struct Spawned {
  std::shared_ptr<JoinState> state;
  void operator()(std::exception_ptr e) const {
    if (e) std::rethrow_exception(e);
  }
};

// Passes a cancellation of the joiner on to the tasks still running.
struct PassOn {
  std::shared_ptr<JoinState> state;
  void operator()(asio::cancellation_type_t type) const { state->pass_on(type); }
};

// The joiner's wait: stores its handler (no memory needed) and counts the joiner's arrival,
// which resumes it at once when every task has already finished.
struct Wait {
  std::shared_ptr<JoinState> state;
  void operator()(JoinerHandler handler) const {
    // The resumption ends the join, and the frame that holds this object: a copy keeps the state.
    std::shared_ptr<JoinState> keep = state;
    keep->joiner.emplace(std::move(handler));
    keep->arrive();
  }
};

}  // namespace

asio::awaitable<void> join_all(std::span<asio::awaitable<void>> tasks,
                               std::span<std::exception_ptr> failures) {
  assert(tasks.size() == failures.size() && "join_all: one failure slot per task");
  const std::size_t n = tasks.size();
  if (n == 0) co_return;
  // Everything the wait needs is made before the first task starts: a throw from here on would
  // leave tasks running that point into the caller's frame.
  auto state = std::make_shared<JoinState>(n, failures);
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Wait{state},
                                                                           asio::use_awaitable);
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancel.slot();
  if (slot.is_connected()) slot.emplace<PassOn>(PassOn{state});
  // A co_await on a cancelled coroutine throws before it suspends; the wait must happen all the
  // same.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      asio::co_spawn(ex, run_task(state, i, std::move(tasks[i])),
                     asio::bind_cancellation_slot(state->signals[i].slot(), Spawned{state}));
    } catch (...) {
      state->not_started(i, std::current_exception());
    }
  }
  // Cancelled before the tasks could hear of it.
  if (const auto type = cancel.cancelled(); type != asio::cancellation_type::none) {
    state->pass_on(type);
  }
  // When every task finished inside its co_spawn, the wait is skipped; the joiner's count then
  // stays, and nothing else will arrive.
  if (state->pending.load(std::memory_order_acquire) != 1) co_await std::move(wait);
  slot.clear();
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
}

}  // namespace welko::core
