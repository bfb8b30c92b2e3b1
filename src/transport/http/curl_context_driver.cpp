// A blocking context's curl engine: made for the context on its first transfer and kept with it
// (LocalEngineService, Engine::for_blocking_call), its multi handle driven on the thread that runs
// the context through libcurl's socket and timer callbacks. This file owns the socket watches
// (registered with the context's reactor, kept registered between calls for pooled connections),
// the time-out timer (moved only to an earlier time, parked between calls), the completions
// deferred until libcurl has returned, and letting go of the context when it has no transfer left
// or is destroyed.
//
// Threads: everything here runs on the thread that runs the engine's context, one at a time.
#include <curl/curl.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/block_on.hpp"
#include "core/runtime/fork_guard.hpp"
#include "core/runtime/thread_owned.hpp"
#include "transport/http/curl_callback.hpp"
#include "transport/http/curl_multi_engine.hpp"
#include "transport/http/curl_sockets.hpp"
#include "transport/http/http_client.hpp"

namespace welko::transport::curl {

// The engine of one blocking context (a blocking call's, or a stream's that its consumer drives),
// kept with that context: taken from this thread's spares or made on its first transfer, and
// handed to the spares of the thread that destroys the context. A context is run by one thread at
// a time, so its engine is too. Left alone in a forked child (the context is the parent's, and so
// are its engine's connections).
class LocalEngineService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LocalEngineService(asio::execution_context& owner)
      : asio::execution_context::service(owner) {}

  Engine* engine = nullptr;
  std::uint64_t generation = 0;

  // The context is being destroyed: its reactor and scheduler are going, nothing may be posted to
  // it any more.
  void shutdown() override {
    if (engine != nullptr && generation == core::fork_generation()) engine->release_context();
  }
  ~LocalEngineService() override;

  // A spare engine of this thread, or null (see SpareEngines).
  static Engine* take_spare();
  static void free_engine(Engine* e);
};

namespace {

// Engines of destroyed contexts, kept by the thread that destroyed them for the next context it
// drives, with their connection caches. A stream's context lives as long as the stream, and
// freeing its engine would close the connection it kept alive; kept here, the next stream (or the
// first blocking call) on this thread takes the engine and reuses the connection. An engine in
// this list belongs to this thread alone, so its connections are still only ever used by the one
// thread that drives them. At most kSpareEngines are kept (each holds its multi handle's wake-up
// socket pair and its idle connections).
constexpr std::size_t kSpareEngines = 2;

struct SpareEngines {
  Engine* engines[kSpareEngines] = {};
  std::size_t count = 0;
  ~SpareEngines();
};

// Set once this thread's list is destroyed (thread exit): a context destroyed after it frees its
// engine at once. Trivially destructible, so it can be read at any point of the thread's exit.
constinit thread_local bool t_spares_gone = false;
// A ThreadOwned: a thread_local with a destructor would be registered with glibc on the thread's
// first use, and glibc ends the process when that registration finds no memory.
constinit thread_local core::ThreadOwned<SpareEngines> t_spares;

SpareEngines::~SpareEngines() {
  for (std::size_t i = 0; i < count; ++i) LocalEngineService::free_engine(engines[i]);
  count = 0;
  t_spares_gone = true;
}

}  // namespace

LocalEngineService::~LocalEngineService() {
  if (engine == nullptr || generation != core::fork_generation()) return;
  if (engine->broken_) return;  // leaked (see Engine::broken_)
  SpareEngines* kept = t_spares_gone ? nullptr : t_spares.try_get();
  if (kept == nullptr) {
    free_engine(engine);
    return;
  }
  SpareEngines& spares = *kept;
  if (spares.count == kSpareEngines) {
    free_engine(spares.engines[0]);
    for (std::size_t i = 1; i < kSpareEngines; ++i) spares.engines[i - 1] = spares.engines[i];
    --spares.count;
  }
  // release_context() has dropped the context's watches, timer and transfers: the engine holds
  // its multi handle, kept easy handles and idle connections only, and serves a new context.
  engine->context_gone_ = false;
  spares.engines[spares.count++] = engine;
}

void LocalEngineService::free_engine(Engine* e) {
  if (e->generation_ != core::fork_generation()) return;  // a parent's, in a forked child: leaked
  curl_multi_cleanup(e->multi_);
  delete e;
}

// One of a parent process, found in a forked child, is left alone (its connections are the
// parent's).
Engine* LocalEngineService::take_spare() {
  if (t_spares_gone) return nullptr;
  SpareEngines* kept = t_spares.find();
  if (kept == nullptr) return nullptr;
  SpareEngines& spares = *kept;
  while (spares.count > 0) {
    Engine* e = spares.engines[--spares.count];
    if (e->generation_ == core::fork_generation()) return e;
  }
  return nullptr;
}

Engine* Engine::for_blocking_call(asio::io_context& ctx, Engine& shared) {
  auto& slot = asio::use_service<LocalEngineService>(ctx);
  if (slot.engine != nullptr && slot.engine->broken_ && slot.engine->active_.empty() &&
      slot.engine->posted_ == 0 && !slot.engine->context_gone_) {
    slot.engine->retire_broken();
    slot.engine = nullptr;
  }
  if (slot.engine == nullptr) {
    Engine* e = LocalEngineService::take_spare();
    if (e == nullptr) {
      // The engine first: a multi handle made before an engine that cannot be had would be lost,
      // with the two descriptors of its wake-up pair.
      std::unique_ptr<Engine> made(new Engine());
      // keep_idle's room, made here where a failure fails only this call's start: keeping a
      // watch then never allocates where a transfer ends (unbind, wait_for_body among others).
      made->idle_watches_.reserve(kIdleWatches);
      CURLM* multi = made->make_multi(true);
      if (multi == nullptr) return nullptr;
      e = made.release();
      e->generation_ = core::fork_generation();
      e->local_ = true;
      e->multi_ = multi;
      // DNS and TLS sessions only: the connection cache is the multi handle's own (see create()).
      e->share_ = shared.share_;
    }
    slot.engine = e;
    slot.generation = e->generation_;
  }
  Engine* e = slot.engine;
  if (e->context_gone_) return nullptr;
  e->local_ctx_ = &ctx;
  return e;
}

// Both callbacks answer 0 even when their work failed: -1 would mark the whole multi handle dead
// (libcurl 7.88), every later transfer of the engine with it. The failure is settled once libcurl
// has returned (settle_failed_callbacks).
int Engine::on_socket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
  auto* e = static_cast<Engine*>(user);
  return guarded(
      [&] {
        e->watch(s, what);
        if (auto it = e->active_.find(easy); it != e->active_.end() && it->second)
          it->second->socket = what == CURL_POLL_REMOVE ? CURL_SOCKET_BAD : s;
        return 0;
      },
      [&] {
        mark_callback_failed(easy);
        e->callback_failures_ = true;
        return 0;
      });
}
int Engine::on_timer(CURLM*, long ms, void* user) {
  auto* e = static_cast<Engine*>(user);
  return guarded(
      [&] {
        e->set_timer(ms);
        return 0;
      },
      [&] {
        e->timer_retry_ = ms;
        e->callback_failures_ = true;
        return 0;
      });
}

int Engine::on_close_socket(void* user, curl_socket_t s) {
  if (user != nullptr) {
    guarded([&] { static_cast<Engine*>(user)->forget_socket(s); }, [] {});
  }
  return close_socket(s);
}

// libcurl is about to close `s`: its watch, registered or kept idle, leaves the reactor now, while
// the number is still this socket (see Watch). Allocates nothing.
void Engine::forget_socket(curl_socket_t s) {
  if (auto it = watches_.find(s); it != watches_.end()) {
    if (it->second) it->second->let_go();
    watch_nodes_.erase(watches_, it);
  }
  for (auto it = idle_watches_.begin(); it != idle_watches_.end(); ++it) {
    if ((*it)->d.native_handle() != s) continue;
    (*it)->let_go();
    idle_watches_.erase(it);
    break;
  }
}

void Engine::settle_failed_callbacks() noexcept {
  if (!callback_failures_) return;
  callback_failures_ = false;
  if (timer_retry_) {
    const long ms = *timer_retry_;
    timer_retry_.reset();
    try {
      set_timer(ms);
    } catch (...) {
      // Still no memory for the wait: the transfers that needed it end now rather than never.
      fail_active();
      return;
    }
  }
  // Transfers whose socket could not be watched would wait for a libcurl time-out: failed now.
  for (;;) {
    Transfer* failed = nullptr;
    for (auto& [easy, t] : active_) {
      if (t->callback_failed) {
        failed = t.get();
        break;
      }
    }
    if (failed == nullptr) break;
    remove(failed, CURLE_OUT_OF_MEMORY);
  }
}

void Engine::watch(curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    // Released before libcurl closes or pools the socket, or kept registered for its next
    // transfer (keep_idle).
    if (auto it = watches_.find(s); it != watches_.end()) {
      keep_idle(s, std::move(it->second));
      watch_nodes_.erase(watches_, it);
    }
    return;
  }
  if (local_ctx_ == nullptr) return;
  std::shared_ptr<Watch>& w = watch_nodes_.at(watches_, s);
  if (!w) w = take_idle(s);
  if (w && w->out_registered && (what & CURL_POLL_OUT) == 0) {
    // Done writing (a connect, a large body): the socket joins the reactor afresh, without the
    // EPOLLOUT that would report it writable on every later read wait. Released first, as one
    // descriptor cannot join twice; a wait on the old watch is cancelled, and a handler of it
    // still running finds its watch replaced.
    w->let_go();
    w.reset();
  }
  if (!w) {
    auto fresh = std::make_shared<Watch>(*local_ctx_);
    if (s >= 0 && s < kTrackedSockets)
      fresh->generation = g_socket_generation[s].load(std::memory_order_relaxed);
    boost::system::error_code ec;
    fresh->d.assign(s, ec);
    if (ec) {
      // Not watchable: libcurl's own time-outs end the transfer.
      watch_nodes_.erase(watches_, s);
      return;
    }
    w = std::move(fresh);
  }
  w->what = what;
  arm(s, w);
}

// A pooled connection's socket stays registered with the context while it waits for its next
// transfer: joining the reactor and leaving it again (two epoll_ctl calls, and Asio's ioctl to
// make a descriptor it has not seen non-blocking) cost a kept-alive call more than its own
// request. Only a watch with no wait pending is kept (a pending wait would keep the context's
// run going after the call is done), nor one that failed or carries EPOLLOUT (see watch()).
//
// libcurl closes a pooled socket whenever it likes (a dead or aged connection), and a new socket
// may then get its number: the close-socket callback lets the kept watch go first
// (forget_socket). A kept watch is also trusted again only while its socket's open generation is
// the one it joined in, for a socket closed without that callback (a forked child's). A socket is
// either watched or kept, never both; a watch dropped here is let go at once (see Watch).
void Engine::keep_idle(curl_socket_t s, std::shared_ptr<Watch> w) noexcept {
  if (!w) return;
  // Only a socket we opened is kept: libcurl closes its own (the threaded resolver's pair) with no
  // word to us, and a kept watch of one would be re-armed for a new socket that gets its number,
  // its registration long gone with the old one, so that its read wait never fires.
  if (w->failed || w->out_registered || w->in_wait || w->out_wait || s < 0 ||
      s >= kTrackedSockets || context_gone_ || !is_open_socket_of_ours(s)) {
    w->let_go();  // the socket is still open here: libcurl announces a removal before a close
    return;
  }
  // Within the room made with the engine (for_blocking_call), so that this never allocates.
  if (idle_watches_.size() >= kIdleWatches || idle_watches_.size() == idle_watches_.capacity()) {
    if (idle_watches_.empty()) {
      w->let_go();
      return;
    }
    idle_watches_.front()->let_go();
    idle_watches_.erase(idle_watches_.begin());
  }
  idle_watches_.push_back(std::move(w));
}
std::shared_ptr<Engine::Watch> Engine::take_idle(curl_socket_t s) {
  for (auto it = idle_watches_.begin(); it != idle_watches_.end(); ++it) {
    if ((*it)->d.native_handle() != s) continue;
    std::shared_ptr<Watch> w = std::move(*it);
    idle_watches_.erase(it);
    if (w->generation != g_socket_generation[s].load(std::memory_order_relaxed)) {
      // The socket it joined with was closed without a word to this engine (forget_socket): its
      // registration went with it. Let go before the new socket joins (the reactor's delete finds
      // nothing).
      w->let_go();
      return nullptr;
    }
    w->what = 0;
    return w;
  }
  return nullptr;
}

// Waits for each direction libcurl wants and nobody waits for yet. Data that libcurl left
// unread raises no new edge in the edge-triggered reactor, but a read wait needs none: Asio
// re-arms the descriptor (EPOLL_CTL_MOD) for every wait it starts, which reports a socket that
// is readable already at once. A descriptor that failed a wait (closed by libcurl unannounced,
// say) is not waited for again: the wait would fail at once, for ever; libcurl's time-outs end
// its transfer.
void Engine::arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
  if (w->failed) return;
  // A socket that has just joined the reactor needs no look: epoll reports the state it joined
  // in (and the socket was open, or joining would have failed).
  const bool look = !w->just_registered;
  w->just_registered = false;
  for (const int dir : {CURL_CSELECT_IN, CURL_CSELECT_OUT}) {
    const bool in = dir == CURL_CSELECT_IN;
    bool& waiting = in ? w->in_wait : w->out_wait;
    if ((w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT)) == 0 || waiting) continue;
    waiting = true;
    std::weak_ptr<Watch> weak = w;
    if (!in && look) {
      // A socket is nearly always writable: driven at once rather than waited for, which also
      // keeps EPOLLOUT out of its registration (once there, every re-arm of a read wait would
      // report the writable socket as an event; see watch()).
      pollfd p{s, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLNVAL) == 0) {
        asio::post(*local_ctx_, [this, s, weak, dir] { on_ready(s, weak, dir, {}); });
        continue;
      }
    }
    if (!in) w->out_registered = true;
    w->d.async_wait(
        in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        [this, s, weak, dir](const boost::system::error_code& ec) { on_ready(s, weak, dir, ec); });
  }
}

void Engine::on_ready(curl_socket_t s, const std::weak_ptr<Watch>& weak, int dir,
                      boost::system::error_code ec) {
  std::shared_ptr<Watch> w = weak.lock();
  if (!w) return;  // libcurl dropped the socket meanwhile
  (dir == CURL_CSELECT_IN ? w->in_wait : w->out_wait) = false;
  if (ec == asio::error::operation_aborted) return;
  if (ec) w->failed = true;
  // A head or a body chunk that arrives here resumes its reader in place once the engine's state
  // is settled, rather than through a posted handler: it is handed on without another round
  // through the context's queue and reactor.
  // The list's storage is kept between events (taken here, given back below): growing a fresh
  // vector cost an allocation on every event that resumed a reader. A nested event, were there
  // one, finds the spare taken and grows its own.
  DeferredList deferred;
  deferred.swap(spare_deferred_);
  deferred_ = &deferred;
  // Should anything below throw (bad_alloc), the engine must not keep pointing at this frame's
  // list: it outlives the event, and the next one would defer into freed memory.
  struct EndDeferral {
    DeferredList*& slot;
    ~EndDeferral() { slot = nullptr; }
  } end_deferral{deferred_};
  drive(s, ec ? CURL_CSELECT_ERR : dir);
  deferred_ = nullptr;
  auto it = watches_.find(s);
  if (it != watches_.end() && it->second == w) arm(s, w);
  maybe_unbind();
  for (auto& d : deferred) std::move(d)();
  deferred.clear();
  if (deferred.capacity() > spare_deferred_.capacity()) deferred.swap(spare_deferred_);
}

// libcurl moves its time-out on nearly every event, mostly later. Each move of an Asio timer
// reprograms the reactor's timerfd (a costly system call on a virtual machine), so the timer is
// moved only to an earlier time: a wait that fires before the deadline just waits again. "Now"
// is a posted handler, and "none" leaves a pending wait to find nothing to do.
void Engine::set_timer(long ms) {
  if (local_ctx_ == nullptr) return;
  if (ms < 0) {
    deadline_.reset();
    return;
  }
  if (ms == 0) {
    deadline_.reset();
    if (adding_) {
      timeout_due_ = true;  // add() acts once libcurl returns
      return;
    }
    if (!timeout_posted_) {
      timeout_posted_ = true;
      asio::post(*local_ctx_, [this] {
        timeout_posted_ = false;
        if (local_ctx_ == nullptr) return;
        drive(CURL_SOCKET_TIMEOUT, 0);
        maybe_unbind();
      });
    }
    return;
  }
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  arm_timer();
}

void Engine::arm_timer() {
  unpark_timer();  // a transfer's deadline: the wait counts as work again before it is moved
  if (timer_armed_ && timer_expiry_ <= *deadline_) return;
  if (!timer_) {
    timer_.emplace(*local_ctx_);
    timer_ctx_ = local_ctx_;
  }
  timer_armed_ = true;
  timer_expiry_ = *deadline_;
  timer_->expires_at(timer_expiry_);
  const std::uint64_t wait = ++timer_waits_;
  timer_->async_wait([this, wait](const boost::system::error_code& ec) {
    if (timer_parked_ && wait == timer_waits_) {
      // The parked wait ends: it counts as the context's work again for the scheduler, which
      // takes one count off once this handler returns.
      timer_ctx_->get_executor().on_work_started();
      timer_parked_ = false;
    }
    if (ec) return;  // moved earlier (a newer wait is pending) or let go
    timer_armed_ = false;
    if (!deadline_) return;
    if (std::chrono::steady_clock::now() < *deadline_) {
      arm_timer();
      return;
    }
    deadline_.reset();
    drive(CURL_SOCKET_TIMEOUT, 0);
    maybe_unbind();
  });
}

void Engine::fail_active(const char* transport_text) noexcept {
  while (!active_.empty()) {
    auto it = active_.begin();
    Transfer* t = it->second.get();
    if (t == nullptr || t->easy != it->first) {
      active_nodes_.erase(active_, it);  // not a transfer remove() could find
      continue;
    }
    if (transport_text != nullptr) {
      // Put where end_error reads libcurl's own text.
      std::snprintf(t->error_buffer, sizeof t->error_buffer, "%s", transport_text);
      remove(t, CURLE_RECV_ERROR);
      continue;
    }
    // Its error says memory ran out, and only that (see end_error).
    t->callback_failed = true;
    remove(t, CURLE_OUT_OF_MEMORY);
  }
}

// Hands finished transfers on.
void Engine::collect_done() noexcept {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    if (restart_on_fresh_connection(*t, msg->data.result)) continue;
    remove(t.get(), msg->data.result);
  }
}

// A caller's engine lets go of the caller's context once no transfer is left, while that
// context still runs: its timer and socket watches never outlive it, and its run() can return.
// Called by maybe_unbind() once that is so.
void Engine::unbind() noexcept {
  for (auto& [s, w] : watches_) keep_idle(s, std::move(w));
  watch_nodes_.clear(watches_);
  deadline_.reset();
  park_timer();
  local_ctx_ = nullptr;
}

// libcurl asks for the same far time-out (seconds away) on every transfer and drops it when the
// transfer ends. Cancelling the timer's wait then, and starting one again on the next transfer,
// cost every blocking call a posted cancellation and a reprogramming of the reactor's timerfd.
// Instead the wait stays pending between transfers, "parked": it no longer counts as the
// context's work (on_work_finished), so the context's run() still returns once the call is done.
// The next transfer counts it again (unpark_timer) and finds it due no later than its own
// deadline, which arm_timer leaves alone (arm_timer counts a parked wait again too, before it
// moves it). A parked wait that expires finds no deadline and ends, counting itself again first
// so that the scheduler's count stays whole. Only the latest wait is ever parked (timer_waits_
// tells it apart from a cancelled earlier one still queued).
void Engine::park_timer() {
  if (!timer_armed_ || timer_parked_ || !timer_) return;
  timer_parked_ = true;
  timer_ctx_->get_executor().on_work_finished();
}
void Engine::unpark_timer() {
  if (!timer_parked_) return;
  timer_parked_ = false;
  timer_ctx_->get_executor().on_work_started();
}

void Engine::retire_broken() {
  // A parked wait was taken off the context's count of work (park_timer): counted again before
  // the timer goes, since its cancelled handler still counts itself off when it runs, and the
  // context, unlike in a shutdown, goes on running.
  unpark_timer();
  release_context();
}

// A stream that reads on past its last event waits here for the rest of its body, which is
// mostly its end alone: a poll on the one socket and libcurl's read, where a wait in the
// context's reactor would need a timer (and, on a stream's fresh context, the reactor itself:
// an epoll, an eventfd and a timerfd made and closed again for one short wait).
core::WaitEnd Engine::wait_for_body(Transfer& t,
                                    std::chrono::steady_clock::time_point deadline) noexcept {
  using Clock = std::chrono::steady_clock;
  using core::WaitEnd;
  if (!local_ || local_ctx_ == nullptr || local_ctx_ != core::blocking_context() ||
      !core::blocking_context_may_wait() || context_gone_ || broken_ || t.engine != this) {
    return WaitEnd::CannotWait;
  }
  // libcurl may ask to be called again at once (data it holds decoded, say), by a handler posted
  // to the context that does not run while this waits: it is called here instead, a few times in
  // a row at most, then the socket is waited for.
  constexpr int kImmediateDrives = 4;
  int immediate = 0;
  int idle_wakes = 0;
  // Set once a signal's handlers ran and returned: the time they took is the wait's, but what
  // arrived meanwhile is taken, even when they ran past the deadline.
  bool look_once_more = false;
  for (;;) {
    {
      std::lock_guard g(t.mu);
      if (!t.chunks.empty() || t.ended || t.cancelled) return WaitEnd::Ready;
      // Only the unpause command, run by the context, lets libcurl read it again.
      if (t.paused) return WaitEnd::CannotWait;
    }
    const curl_socket_t s = t.socket;
    if (s == CURL_SOCKET_BAD || t.easy == nullptr) return WaitEnd::CannotWait;
    const Clock::time_point now = Clock::now();
    if (now >= deadline && !std::exchange(look_once_more, false)) return WaitEnd::Ready;
    if (timeout_posted_ && immediate < kImmediateDrives) {
      ++immediate;
      drive(CURL_SOCKET_TIMEOUT, 0);
      maybe_unbind();
      continue;
    }
    immediate = 0;
    // libcurl's own time-out, when due first, is served as its timer would.
    Clock::time_point until = deadline;
    const bool curl_first = deadline_ && *deadline_ < until;
    if (curl_first) until = *deadline_;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{s, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (n < 0) {
      if (errno != EINTR) return WaitEnd::CannotWait;
      // A signal's handlers (Python's) cannot run before this returns: the thread's signal check
      // runs them here. Ending the wait for every signal instead gave the connection up to any
      // handler at all, an interval-timer profiler's among them; waiting on without the check
      // held KeyboardInterrupt up until the deadline. libcurl has not been called since the poll
      // began, and the loop reads the transfer afresh: a handler may have run any code.
      if (core::signal_check_raised()) return WaitEnd::Interrupted;
      if (context_gone_ || broken_) return WaitEnd::CannotWait;
      look_once_more = true;
      continue;
    }
    if (n > 0) {
      if ((p.revents & POLLNVAL) != 0) return WaitEnd::CannotWait;
      std::size_t before = 0;
      {
        std::lock_guard g(t.mu);
        before = t.buffered;
      }
      drive(s, (p.revents & POLLIN) != 0 ? CURL_CSELECT_IN : CURL_CSELECT_ERR);
      maybe_unbind();
      std::lock_guard g(t.mu);
      // A socket that keeps reporting itself ready while libcurl takes nothing from it would
      // make this a busy loop: the reactor's wait, which libcurl's own watch drives, takes over.
      if (!t.ended && t.buffered == before && ++idle_wakes >= 2) return WaitEnd::CannotWait;
      continue;
    }
    if (curl_first && Clock::now() >= *deadline_) {
      deadline_.reset();
      drive(CURL_SOCKET_TIMEOUT, 0);
      maybe_unbind();
    }
  }
}

// The caller's context is being destroyed (LocalEngineService::shutdown): every transfer still
// here is dropped (its connection closed) along with the handlers waiting on it, and so are the
// watches and the timer. From now on commands run inline and nothing is posted.
void Engine::release_context() {
  context_gone_ = true;
  watches_.clear();
  idle_watches_.clear();
  timer_.reset();  // a parked wait is dropped with the context's other work
  timer_armed_ = false;
  timer_parked_ = false;
  deadline_.reset();
  timeout_posted_ = false;
  local_ctx_ = nullptr;
  posted_ = 0;
  // One transfer at a time, each out of active_ before its waiters go (their frames may call back
  // into the engine). Nothing here allocates: this runs inside the context's destructor, where a
  // std::bad_alloc would end the process.
  while (!active_.empty()) {
    const auto it = active_.begin();
    const std::shared_ptr<Transfer> t = std::move(it->second);
    active_nodes_.erase(active_, it);
    release_handles(*t, false);
    std::optional<Waiter<HeadSignature>> head;
    std::optional<Waiter<WakeSignature>> item;
    {
      std::lock_guard g(t->mu);
      t->cancelled = true;
      t->ended = true;
      t->paused = false;
      t->head_done = true;
      // Moved out (never move-assigned, see Waiter) and destroyed outside the lock: a waiting
      // coroutine's frame goes with its handler, and its body stream locks the transfer.
      head.emplace(std::move(t->head_waiter));
      item.emplace(std::move(t->item_waiter));
    }
  }
}

}  // namespace welko::transport::curl
