// The curl engines' front: the process-wide engine and its transport thread (creation, the command
// queue, the loop that drives its multi handle), the choice of engine for a transfer, and
// send_request, which starts a transfer and waits for its head. The engine's state is declared in
// curl_multi_engine.hpp; a caller's engine is driven in curl_context_driver.cpp.
#include "transport/http/curl_engine.hpp"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/block_on.hpp"
#include "core/runtime/failed_awaitable.hpp"
#include "core/runtime/fork_guard.hpp"
#include "core/runtime/thread_start.hpp"
#include "transport/http/curl_callback.hpp"
#include "transport/http/curl_multi_engine.hpp"
#include "transport/http/curl_sockets.hpp"
#include "transport/http/http_client.hpp"

namespace welko::transport {

namespace curl {

constinit core::ForkLocal<Result<Engine*>> Engine::g_instance;

void Engine::submit(std::function<void()> command) {
  // A body stream or cancellation slot inherited from the parent still points at the parent's
  // engine: its queue lock may be held by a thread that no longer exists, and nobody drains it.
  if (!current()) [[unlikely]]
    return;
  if (local_) {
    // A caller's engine: commands run on the caller's context, never inside a libcurl callback.
    // Unbound (no transfer left), a command only tidies up after a finished transfer.
    if (local_ctx_ == nullptr) {
      command();
      return;
    }
    // Counted once posted: a post that fails for lack of memory throws with nothing changed.
    asio::post(*local_ctx_, [this, c = std::move(command)] {
      --posted_;
      c();
      maybe_unbind();
    });
    ++posted_;
    return;
  }
  std::lock_guard g(queue_mu_);
  queue_.push_back(std::move(command));
  queued_.store(true, std::memory_order_relaxed);
  // The thread reads the queue before it sleeps; only a sleeping thread needs the wake-up (a
  // write to curl's socket pair). The seq_cst pair with run() (store sleeping_, then read
  // queued_) makes sure one side sees the other.
  // The acquire pairs with the thread's release of sleeping_: a thread that sleeps in a new multi
  // handle (replace_broken_multi) made it before it slept, and the wake-up goes to that one.
  // Woken under the queue's lock: a handle replaced after a failed wait is cleaned up under it
  // (fail_unpolled), so the wake-up never reaches one that is gone.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_acquire))
    curl_multi_wakeup(sleep_multi_.load(std::memory_order_relaxed));
}

void Engine::start(std::shared_ptr<Transfer> t) noexcept {
  // A caller's engine is started by a coroutine on its bound context, never from inside a
  // libcurl callback: the transfer is added at once instead of through a posted command, which
  // would cost a round through the context's queue and reactor before the request goes out.
  if (local_ && local_ctx_ != nullptr && current()) {
    add(std::move(t));
    maybe_unbind();
    return;
  }
  Transfer& transfer = *t;
  try {
    submit([this, t]() mutable { add(std::move(t)); });
  } catch (...) {
    // Not handed over (no memory for the command): the transfer never starts.
    fail_head(transfer, [] { return out_of_memory_error(); });
  }
}
void Engine::cancel(std::shared_ptr<Transfer> t) {
  submit([this, t = std::move(t)] { remove(t.get(), std::nullopt); });
}
void Engine::unpause(std::shared_ptr<Transfer> t) {
  // The body stream asks under t->mu. A caller's engine with no context bound would run the
  // command at once, and the command takes that lock: such an engine has no transfer left to
  // resume (one that ended is never paused, see remove), so there is nothing to ask for.
  if (local_ && local_ctx_ == nullptr) return;
  submit([this, t = std::move(t)] { resume(*t); });
}

namespace {

// A build of the engine that failed for lack of memory (or of a thread, which is memory too: its
// stack): thrown out of create() so that the ForkLocal keeps nothing and the next call builds
// again. Carries its text in place, as there may be no memory for a string.
struct BuildOutOfMemory {
  char text[256];
};

// `text` says that memory ran out and what could not be had; `detail`, when given, follows in
// brackets (the system's own words).
[[noreturn]] void throw_build_out_of_memory(const char* text, const char* detail = nullptr) {
  BuildOutOfMemory f{};
  if (detail != nullptr) {
    std::snprintf(f.text, sizeof f.text, "%s (%s)", text, detail);
  } else {
    std::snprintf(f.text, sizeof f.text, "%s", text);
  }
  throw f;
}

}  // namespace

Result<Engine*> Engine::instance(bool* out_of_memory) {
  try {
    return g_instance.get(&Engine::create);
  } catch (const BuildOutOfMemory& f) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return out_of_memory_error(f.text);
  } catch (...) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return out_of_memory_error("out of memory: the transport engine could not be built");
  }
}

Result<Engine*> Engine::create() {
  // Reference-counted by libcurl: in a forked child this only counts once more.
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    if (rc == CURLE_OUT_OF_MEMORY)
      throw_build_out_of_memory("out of memory: libcurl global initialisation failed");
    return CoreError::other("libcurl global initialisation failed");
  }
  // Once per process image: a forked child inherits the hook along with the handler.
  static std::once_flag hook_once;
  std::call_once(hook_once, [] { (void)core::add_fork_child_hook(&close_inherited_sockets); });
  // Never destroyed once its thread runs (for the life of the process); a build that fails before
  // that frees what it made, since the next call builds again.
  std::unique_ptr<Engine> e(new Engine());
  const auto undo = [&] {
    if (e->multi_ != nullptr) curl_multi_cleanup(e->multi_);
    if (e->share_ != nullptr) curl_share_cleanup(e->share_);
    e->multi_ = nullptr;
    e->share_ = nullptr;
  };
  e->generation_ = core::fork_generation();
  e->multi_ = e->make_multi(false);
  e->share_ = curl_share_init();
  // Either fails only when libcurl cannot allocate.
  if (e->multi_ == nullptr || e->share_ == nullptr) {
    undo();
    throw_build_out_of_memory("out of memory: the libcurl multi handle could not be created");
  }
  // Shared by the transport thread and every caller's engine: DNS answers and TLS sessions (a new
  // connection on another thread resumes a session instead of a full handshake). Not connections:
  // libcurl does not support a connection cache shared by threads that run at the same time, so
  // each engine keeps its own (its multi handle's), and a connection is only ever used by the
  // thread that drives its engine. A blocking call reuses the connection its thread kept alive.
  curl_share_setopt(e->share_, CURLSHOPT_LOCKFUNC, &Engine::on_share_lock);
  curl_share_setopt(e->share_, CURLSHOPT_UNLOCKFUNC, &Engine::on_share_unlock);
  curl_share_setopt(e->share_, CURLSHOPT_USERDATA, e.get());
  curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  e->sleep_multi_.store(e->multi_, std::memory_order_relaxed);  // published by the thread's start
  try {
    core::start_thread("the transport thread", [engine = e.get()] { engine->run(); }).detach();
  } catch (const core::ThreadStartFailure& f) {
    undo();
    throw_build_out_of_memory(f.what());  // says what ran out
  } catch (const std::system_error& ex) {
    undo();
    return CoreError::other(std::string("transport thread could not start: ") + ex.what());
  } catch (const std::bad_alloc&) {
    undo();
    throw_build_out_of_memory("out of memory: the transport thread could not start");
  }
  return e.release();
}

// The loop of the transport thread: runs the queued commands, drives libcurl, then sleeps in
// curl_multi_poll until a socket is ready, a libcurl timer is due, or submit() wakes it. It never
// polls without waiting: on a loaded machine a spin for the next event costs more CPU than the
// wake-up it saves, and the spinning thread is preempted anyway.
void Engine::run() {
  std::vector<std::function<void()>> commands;
  for (;;) {
    if (queued_.load(std::memory_order_acquire)) {
      {
        std::lock_guard g(queue_mu_);
        commands.swap(queue_);
        queued_.store(false, std::memory_order_relaxed);
      }
      // A command ends its own transfer when it fails; one that throws all the same must not
      // leave the thread (that ends the host's process). One that broke the engine (a resume out
      // of memory in libcurl's books) has the next ones run on a new multi handle.
      for (auto& c : commands) {
        try {
          c();
        } catch (...) {
        }
        if (broken_) replace_broken_multi();
      }
      commands.clear();
    }
    int running = 0;
    // A broken engine that could not have a new multi handle yet drives nothing.
    if (!broken_ && curl_multi_perform(multi_, &running) == CURLM_OUT_OF_MEMORY) broken_ = true;
    collect_done();
    if (broken_) replace_broken_multi();
    sleeping_.store(true, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    CURLMcode polled = CURLM_OK;
    // The time-out only bounds the sleep: libcurl shortens it to its own next timer.
    if (!queued_.load(std::memory_order_relaxed))
      polled = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    sleeping_.store(false, std::memory_order_relaxed);
    if (polled != CURLM_OK) {
      // A failed wait did not wait: a short sleep stands in, rather than a loop that spins until
      // it works again. No memory for its descriptors (more than libcurl keeps on its stack)
      // leaves the handle whole; any other failure may come back on every wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollRetryMs));
      if (polled != CURLM_OUT_OF_MEMORY) fail_unpolled(polled);
    }
  }
}

CURLM* Engine::make_multi(bool driven_by_context) noexcept {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  // The engine's idle-connection cache: libcurl has no per-host idle limit.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnectionsPerHost * 2));
  if (driven_by_context) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  return multi;
}

// The transport thread's engine once its multi handle's books may be torn (broken_): its transfers
// fail, the next ones run on a new handle, and the old one is leaked, never driven nor cleaned up
// (that would divide by zero; a submit() may also be waking it). Without memory for a new one the
// engine stays broken (add() fails new transfers) and the loop's next turn tries again.
void Engine::replace_broken_multi() noexcept {
  fail_active();
  CURLM* fresh = make_multi(false);
  if (fresh == nullptr) return;
  multi_ = fresh;
  // Published to submit() by the release of sleeping_ before the thread sleeps in it.
  sleep_multi_.store(fresh, std::memory_order_relaxed);
  broken_ = false;
}

// curl_multi_poll failed other than for memory: the transfers it could not wait for may never be
// woken. Each fails with a transport error (its text put where end_error reads libcurl's), and
// the engine goes on with a new handle. A failed wait leaves libcurl's books whole (unlike the
// failures of broken_), so the old handle is cleaned up, its wake-up pair and idle connections
// with it: its transfers are all out of it by then (fail_active), as libcurl requires, and no
// submit() can be waking it (the swap is made under the queue's lock, which a wake-up holds).
// Without memory for a new one the old handle stays. An idle handle is kept as it is: a failure
// that lasts then costs a wait every kPollRetryMs, not a new handle each time.
void Engine::fail_unpolled(CURLMcode rc) noexcept {
  if (active_.empty()) return;
  char text[CURL_ERROR_SIZE];
  std::snprintf(text, sizeof text,
                "the transport could not wait for its connections (curl_multi_poll: %s)",
                curl_multi_strerror(rc));
  fail_active(text);
  CURLM* fresh = make_multi(false);
  if (fresh == nullptr) return;
  CURLM* old = multi_;
  {
    std::lock_guard g(queue_mu_);
    multi_ = fresh;
    sleep_multi_.store(fresh, std::memory_order_relaxed);
  }
  curl_multi_cleanup(old);
}

}  // namespace curl

namespace detail {

core::Status ensure_curl_engine(bool* out_of_memory) {
  const auto e = curl::Engine::instance(out_of_memory);
  if (!e.ok()) return e.error();
  return core::ok_status();
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::Result;
using curl::Engine;
using curl::HeadSignature;
using curl::Transfer;
using curl::transport_error;

// The engine that drives a transfer awaited on `ex`: a blocking call (a coroutine on the context
// its caller runs, core::blocking_context) drives its transfer on its own thread; everything else
// goes to the transport thread, the shared engine.
Engine* driver_for(const asio::any_io_executor& ex, Engine* shared) {
  if (asio::io_context* ctx = core::blocking_context()) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    if (io != nullptr && &io->context() == ctx) {
      if (Engine* local = Engine::for_blocking_call(*ctx, *shared)) return local;
    }
  }
  return shared;
}

// The operation that waits for the head. A plain function, not a lambda inside the co_await
// expression: g++ 12 destroys such temporaries twice (a shared_ptr capture lost a reference).
// The engine is chosen inside the initiation, from the awaiting coroutine's executor (the
// handler's): the initiation runs when the operation is awaited, as a coroutine's body would.
asio::awaitable<Result<ClientResponse>> await_head(ClientRequest request, Engine* shared) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, HeadSignature>(
      [shared](auto handler, ClientRequest request) {
        // Nothing may throw out of here: the handler owns the awaiting coroutine, and an
        // exception would destroy it unanswered (a race it is part of then waits for its other
        // side). Whatever can fail to allocate is done while the handler is still ours to answer.
        using Handler = decltype(handler);
        std::optional<Handler> pending(std::move(handler));
        std::shared_ptr<Transfer> t;
        Engine* e = shared;
        auto slot = asio::get_associated_cancellation_slot(*pending);
        try {
          const auto ex = asio::get_associated_executor(*pending);
          e = driver_for(ex, shared);
          t = std::make_shared<Transfer>(std::move(request), e);
          // The transport thread will post the head to the awaiting coroutine's context.
          if (e == shared) t->head_waiter.hold.take_for(ex);
          std::lock_guard g(t->mu);
          t->head_waiter.set(pending);
        } catch (...) {
          // No transfer to wait on: answered at once.
          curl::post_or_drop(std::move(*pending),
                             Result<ClientResponse>(curl::out_of_memory_error()));
          return;
        }
        if (slot.is_connected()) {
          std::weak_ptr<Transfer> weak = t;
          try {
            slot.assign([weak, e](asio::cancellation_type) noexcept {
              auto tr = weak.lock();
              if (!tr) return;
              std::optional<curl::Waiter<HeadSignature>> head;
              {
                std::lock_guard g(tr->mu);
                if (tr->head_done) return;  // the head is out: the body owns the transfer now
                tr->head_done = true;
                tr->cancelled = true;
                if (tr->head_waiter) head.emplace(std::move(tr->head_waiter));
              }
              if (head) head->complete_noexcept(Result<ClientResponse>(CoreError::aborted()));
              // Should the command not be had, the transfer is marked cancelled: its next write
              // fails it, and a context that goes away drops it.
              try {
                e->cancel(tr);
              } catch (...) {
              }
            });
          } catch (...) {
            // Not cancellable: the call fails now rather than run unstoppable.
            e->fail_head(*t, [] { return curl::out_of_memory_error(); });
            return;
          }
        }
        e->start(std::move(t));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace

// A plain function handing back the head operation: a coroutine layer here would cost a frame (an
// allocation of over 1 KB) per call. The request travels inside the operation until it is awaited.
asio::awaitable<Result<ClientResponse>> send_request(ClientRequest request) {
  bool out_of_memory = false;
  const auto engine = Engine::instance(&out_of_memory);
  // An engine that could not be built for lack of memory says so (not retried); any other failure
  // is the transport's.
  if (!engine.ok())
    return core::failed_awaitable<ClientResponse>(
        out_of_memory ? engine.error() : transport_error(engine.error().message()));
  return await_head(std::move(request), *engine);
}

}  // namespace welko::transport