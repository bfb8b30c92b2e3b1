#pragma once
// The curl engine: one libcurl multi handle, the transfers it drives and what it keeps between
// them (configured easy handles, header-list storage, map nodes). Two kinds share this class (see
// curl_engine.hpp):
//   - the transport thread's engine, process-wide, driven by run() on a thread of its own and fed
//     through a command queue (curl_engine.cpp);
//   - a blocking context's engine (for_blocking_call), driven on the thread that runs that context
//     through libcurl's socket and timer callbacks: socket watches and the time-out timer are in
//     curl_context_driver.cpp.
// What a transfer does on either (its easy handle's options, the header and write callbacks, its
// restart on a fresh connection, its end) is in curl_transfer.cpp; the pre-request check of a
// reused connection in curl_sockets.cpp.
//
// Threads: an engine's libcurl handles, its maps and its watches are used by the thread that
// drives it only; other threads reach it through submit(), start(), cancel() and unpause(), which
// are safe from any thread. Completions are posted to the waiter's own executor (or, inside an
// event a caller's engine drives, deferred until libcurl has returned).
//
// Internal to the http transport: nothing outside src/transport/http includes this.

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/async_stream.hpp"
#include "core/runtime/fork_guard.hpp"
#include "transport/http/curl_callback.hpp"
#include "transport/http/curl_transfer.hpp"
#include "transport/http/curl_waiter.hpp"

namespace welko::transport::curl {

// Easy handles an engine keeps configured for its next transfers: a caller's engine runs one
// transfer at a time; the transport thread's runs streams side by side.
constexpr std::size_t kIdleEasyHandles = 4;

// Nodes of erased map entries, kept emptied for the next insertions: a blocking call adds and
// removes its transfer and its socket's watch on every call, and a node allocation each time
// costs more than the map work itself. At most kSpareNodes are kept, in place: erasing never
// allocates, so an engine can drop an entry on a path that runs because memory ran out.
template <class Map>
class SpareNodes {
 public:
  static constexpr std::size_t kSpareNodes = 4;

  // Erases `it`; its value is destroyed here, as erase would. Never throws.
  void erase(Map& map, typename Map::iterator it) noexcept {
    typename Map::node_type node = map.extract(it);
    node.mapped() = typename Map::mapped_type();
    if (count_ < kSpareNodes) spares_[count_++] = std::move(node);
  }
  void erase(Map& map, const typename Map::key_type& key) noexcept {
    if (auto it = map.find(key); it != map.end()) erase(map, it);
  }
  void clear(Map& map) noexcept {
    while (!map.empty()) erase(map, map.begin());
  }
  // The entry for `key`, inserted with an empty value when absent (like operator[]). Throws
  // std::bad_alloc, with the map unchanged, when a new node cannot be had.
  typename Map::mapped_type& at(Map& map, const typename Map::key_type& key) {
    if (auto it = map.find(key); it != map.end()) return it->second;
    if (count_ == 0) return map[key];
    typename Map::node_type node = std::move(spares_[--count_]);
    node.key() = key;
    return map.insert(std::move(node)).position->second;
  }

 private:
  typename Map::node_type spares_[kSpareNodes];
  std::size_t count_ = 0;
};

class LocalEngineService;

class Engine {
 public:
  // The engine of this process. A forked child builds its own on first use: the parent's transport
  // thread does not exist there, and its pooled connections are the parent's sockets, which the
  // child must never write to. The parent's engine is leaked in the child, not destroyed (its
  // locks may be held by threads that are gone, and closing its handles would speak on the
  // parent's connections).
  // A build that failed for lack of memory is not kept: the next call builds again (the error says
  // what could not be had, and `out_of_memory`, when given, is set). Any other failure is kept for
  // the process's life (fork generation).
  static Result<Engine*> instance(bool* out_of_memory = nullptr);

  // False in a forked child for the parent's engine: nothing may be handed to it any more.
  bool current() const { return generation_ == core::fork_generation(); }

  // Hands `command` to the driving thread: queued for the transport thread (which is woken if it
  // sleeps), or posted to a caller's bound context. Safe from any thread. Throws std::bad_alloc,
  // with nothing changed, when the command cannot be queued.
  void submit(std::function<void()> command);
  // Starts `t`: at once on a caller's bound engine, else through submit(). A transfer that
  // cannot start fails its head waiter (out of memory among the reasons); never throws.
  void start(std::shared_ptr<Transfer> t) noexcept;
  // Drops `t` (its connection closed, its consumer told "aborted").
  void cancel(std::shared_ptr<Transfer> t);
  // Lets libcurl read a paused transfer again.
  void unpause(std::shared_ptr<Transfer> t);
  // Fails the head waiter of a transfer that has not started, with `make_error()`, or with the
  // out-of-memory error should that throw. A no-op once the head is out. Never throws.
  template <class MakeError>
  void fail_head(Transfer& t, MakeError make_error) noexcept;

  // The engine of the calling thread, for a transfer started by a coroutine that runs on `ctx`,
  // the context of a blocking call on this thread: the call does its own transfer, with no
  // hand-off to the transport thread and no wake-up of another thread. Its multi handle is driven
  // by `ctx` through libcurl's socket and timer callbacks; DNS and TLS sessions are in `shared`'s
  // share, connections in its own multi handle's cache (curl_engine.hpp). Null when this
  // thread's engine still has transfers on another context (the transport thread then takes it).
  static Engine* for_blocking_call(asio::io_context& ctx, Engine& shared);

  // Blocks the calling thread until `t` has something for its reader (a chunk, its end) or
  // `deadline` passes, reading its socket without the context's reactor: a poll on the socket,
  // then libcurl reads what arrived. Ready then; CannotWait, at once, when this engine cannot wait
  // so here: not a caller's engine bound to the blocking context of this thread, a context that
  // must not block (core::blocking_context_may_wait), a transfer that is paused or has no socket;
  // Interrupted when a signal arrives meanwhile (the poll's EINTR), at once, with `t` as it was,
  // so that the caller gives it up and the interpreter's signal check runs now. The context's other
  // handlers wait meanwhile; libcurl's own time-outs do not (they are served here, as the timer
  // would serve them): for a short wait only. Never throws.
  core::WaitEnd wait_for_body(Transfer& t, std::chrono::steady_clock::time_point deadline) noexcept;

  ~Engine() {
    for (IdleEasy& e : idle_easy_) curl_easy_cleanup(e.easy);
  }

 private:
  Engine() = default;
  static Result<Engine*> create();
  friend class LocalEngineService;

  // A socket libcurl wants watched, registered with the caller's context without owning it.
  //
  // Letting go of a watch takes its descriptor out of the reactor by number (EPOLL_CTL_DEL), so it
  // must happen while that number is still this socket: once libcurl has closed it, the number may
  // already belong to a new socket, registered by a newer watch, whose registration the late
  // delete would remove (that connection then seen only when a libcurl timer fires). Every watch
  // is therefore let go (let_go()) the moment the engine drops it, or when libcurl says it closes
  // the socket (forget_socket), and never later from a destructor: an event handler may still
  // hold the dropped watch, and drops it only once the event is done.
  struct Watch {
    explicit Watch(asio::io_context& ctx) : d(ctx) {}
    ~Watch() { let_go(); }
    // Leaves the reactor (a no-op once done); the socket is libcurl's and is never closed here.
    void let_go() { (void)d.release(); }
    asio::posix::stream_descriptor d;
    std::uint32_t generation = 0;  // the socket's open generation when it joined (idle_watches_)
    int what = 0;                  // CURL_POLL_IN / _OUT / _INOUT
    bool in_wait = false;
    bool out_wait = false;
    bool failed = false;          // a wait failed: the descriptor is not waited for again
    bool just_registered = true;  // not armed yet since it joined the reactor
    bool out_registered = false;  // a write wait put EPOLLOUT into its registration
  };

  // std::mutex::lock throws only for a misuse (a lock held twice by one thread), which libcurl's
  // pairing of lock and unlock rules out; the callbacks are noexcept all the same (an exception
  // must not unwind through libcurl: curl_callback.hpp).
  static void on_share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Engine*>(user)->share_locks_[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void on_share_unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Engine*>(user)->share_locks_[data % CURL_LOCK_DATA_LAST].unlock();
  }

  // A new multi handle as every engine has it: its idle-connection cache and, for a caller's
  // engine (`driven_by_context`), libcurl's socket and timer callbacks into this engine. Null when
  // libcurl cannot allocate it (curl_engine.cpp).
  CURLM* make_multi(bool driven_by_context) noexcept;

  // The transport thread's loop (curl_engine.cpp).
  void run();
  void replace_broken_multi() noexcept;
  void fail_unpolled(CURLMcode rc) noexcept;
  // The transport thread's pause when its wait for events failed.
  static constexpr int kPollRetryMs = 10;

  // A caller's engine: sockets and time-out driven by its context (curl_context_driver.cpp).
  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*);
  static int on_timer(CURLM*, long ms, void* user);
  // libcurl's close-socket callback (either kind of engine): the socket's watch leaves the reactor
  // before the descriptor is closed and its number can be reused.
  static int on_close_socket(void* user, curl_socket_t s);
  void forget_socket(curl_socket_t s);
  // What a callback could not do (curl_callback.hpp), done once libcurl has returned: a transfer
  // whose socket could not be watched is failed, a time-out that could not be set is set again.
  void settle_failed_callbacks() noexcept;
  void watch(curl_socket_t s, int what);
  static constexpr std::size_t kIdleWatches = 4;
  // Never allocates: the room for kIdleWatches is made with the engine.
  void keep_idle(curl_socket_t s, std::shared_ptr<Watch> w) noexcept;
  std::shared_ptr<Watch> take_idle(curl_socket_t s);
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w);
  void on_ready(curl_socket_t s, const std::weak_ptr<Watch>& weak, int dir,
                boost::system::error_code ec);
  void set_timer(long ms);
  void arm_timer();
  void park_timer();
  void unpark_timer();
  void release_context();
  // Lets go of the context of a broken engine (broken_) that has no transfer left, while the
  // context lives on.
  void retire_broken();

  // Either kind: libcurl acts on `s` (or on its time-out), then finished transfers are handed on.
  void drive(curl_socket_t s, int flags) noexcept {
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(multi_, s, flags, &running);
    collect_done();
    if (rc == CURLM_OUT_OF_MEMORY) {
      broken_ = true;
      fail_active();
    }
    settle_failed_callbacks();
  }
  void collect_done() noexcept;
  // libcurl ran out of memory for its own books (a socket's entry in its hash, say) and returned
  // without failing the transfer it was serving, which may now never be woken: every transfer
  // still here fails with the out-of-memory error. Nothing else tells which one it was; a
  // caller's engine runs only its call's own. With `transport_text`, the failure is not memory's
  // but the transport's: each transfer fails with that text, retryable (fail_unpolled).
  void fail_active(const char* transport_text = nullptr) noexcept;
  // A caller's engine lets go of its context once no transfer is left (unbind, in
  // curl_context_driver.cpp); the common case, nothing to let go of yet, costs no call. Never
  // throws nor allocates: it runs where a transfer ends, inside noexcept waits among others.
  void maybe_unbind() noexcept {
    if (!local_ || local_ctx_ == nullptr || !active_.empty() || posted_ != 0) return;
    unbind();
  }
  void unbind() noexcept;

  // Transfers (curl_transfer.cpp).
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*);
  static void mark_callback_failed(CURL* easy) noexcept;
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t read_header_line(Transfer& t, char* data, size_t total);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static size_t take_body_bytes(Transfer& t, char* data, size_t total);
  // Starts `t` on this engine; a transfer that cannot start fails its head waiter instead.
  void add(std::shared_ptr<Transfer> t) noexcept;
  void drop_unstarted(Transfer& t) noexcept;
  // Throws std::bad_alloc, with nothing taken, when the room for kept handles cannot be had.
  bool take_easy(Transfer& t);
  void give_back_easy(CURL* e, ParsedUrl url, bool reusable) noexcept;
  static void set_url(CURL* e, ParsedUrl& parsed, const std::string& url);
  void configure(Transfer& t);
  void release_handles(Transfer& t, bool reusable) noexcept;
  static std::optional<CoreError> end_error(const Transfer& t,
                                            std::optional<CURLcode> result) noexcept;
  void remove(Transfer* t, std::optional<CURLcode> result) noexcept;
  // The unpause command: lets libcurl read `t` again, on the driving thread. A resume that fails
  // ends the transfer; one that may have torn libcurl's books breaks the engine (broken_).
  void resume(Transfer& t) noexcept;

  void deliver_head(Transfer& t);
  // A transfer that the reused-connection check stopped, started again on a fresh connection.
  bool restart_on_fresh_connection(Transfer& t, CURLcode result);

  // The reused-connection check (curl_sockets.cpp).
  static int on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port);
  static int check_before_request(Transfer& t, char* peer_ip, char* local_ip, int peer_port,
                                  int local_port);

  static constinit core::ForkLocal<Result<Engine*>> g_instance;

  std::uint64_t generation_ = 0;  // the fork generation this engine was built in
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex queue_mu_;
  std::vector<std::function<void()>> queue_;  // guarded by queue_mu_
  std::atomic<bool> queued_{false};           // queue_ may hold commands; set under queue_mu_
  std::atomic<bool> sleeping_{false};  // the thread is in (or about to enter) a blocking poll
  // The transport thread's multi handle that submit() wakes: multi_, read by other threads. It
  // changes only when a broken one is replaced (replace_broken_multi).
  std::atomic<CURLM*> sleep_multi_{nullptr};
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // the driving thread only
  SpareNodes<decltype(active_)> active_nodes_;
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];  // the share's, by lock data
  // A caller's engine (for_blocking_call): bound to the context of the call it serves while it has
  // transfers; its watches and timer belong to that context.
  bool local_ = false;
  // libcurl 7.88 ran out of memory inside this multi handle's own books and returned with them
  // half made: a socket's entry whose list of transfers is torn down, which the next transfer on a
  // socket of that number divides by (SIGFPE), curl_multi_cleanup too. A caller's engine in that
  // state runs no further transfer: its context gets a new engine (retire_broken, from
  // for_blocking_call), and this one is leaked with its multi handle, never cleaned up nor kept
  // as a spare. The transport thread's engine, which the whole process shares, goes on with a
  // new multi handle and leaks the old one (replace_broken_multi). Set where libcurl says it ran
  // out of memory in a multi call, or that its socket books could not be updated (resume).
  bool broken_ = false;
  asio::io_context* local_ctx_ = nullptr;
  std::size_t posted_ = 0;  // commands posted to local_ctx_ and not run yet (a start among them)
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // Pooled sockets' watches (keep_idle); room for kIdleWatches made with a caller's engine.
  std::vector<std::shared_ptr<Watch>> idle_watches_;
  SpareNodes<decltype(watches_)> watch_nodes_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's time-out
  std::chrono::steady_clock::time_point timer_expiry_;             // of the pending wait
  bool timer_armed_ = false;
  asio::io_context* timer_ctx_ = nullptr;  // the context timer_ was made on
  bool timer_parked_ = false;              // the pending wait is not counted as work (park_timer)
  std::uint64_t timer_waits_ = 0;          // waits started on timer_, the latest one's number
  bool timeout_posted_ = false;
  bool context_gone_ = false;         // the caller's context was destroyed (release_context)
  DeferredList* deferred_ = nullptr;  // while on_ready drives libcurl: completions to run after
  DeferredList spare_deferred_;       // on_ready's list between events, empty, kept for its storage
  bool adding_ = false;               // inside curl_multi_add_handle (add())
  bool timeout_due_ = false;          // libcurl asked for a time-out of zero while adding
  bool callback_failures_ = false;    // a socket or timer callback failed (settle_failed_callbacks)
  std::optional<long> timer_retry_;   // the time-out the timer callback could not set
  // Emptied header-list storage of finished transfers (the driver's): a new transfer takes one
  // instead of allocating its own. A handle given back may still point at a list kept here; it
  // is never read before configure() sets the handle's new one.
  static constexpr std::size_t kSpareHeaderLists = 4;
  std::vector<std::vector<curl_slist>> spare_header_nodes_;
  // Handles of finished transfers, kept configured (the driver's).
  std::vector<IdleEasy> idle_easy_;
  const std::string empty_body_;

  friend class BodyStreamImpl;
};

template <class MakeError>
inline void Engine::fail_head(Transfer& t, MakeError make_error) noexcept {
  std::optional<CoreError> error;
  try {
    error.emplace(make_error());
  } catch (...) {
    error.emplace(out_of_memory_error());
  }
  std::optional<Waiter<HeadSignature>> head;
  {
    std::lock_guard g(t.mu);
    if (t.head_done) return;
    t.head_done = true;
    if (t.head_waiter) head.emplace(std::move(t.head_waiter));
  }
  if (head) head->complete_noexcept(Result<ClientResponse>(std::move(*error)));
}

}  // namespace welko::transport::curl
