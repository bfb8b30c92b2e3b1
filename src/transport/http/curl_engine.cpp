#include "transport/http/curl_engine.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/block_on.hpp"
#include "core/runtime/failed_awaitable.hpp"
#include "core/runtime/fork_guard.hpp"
#include "transport/http/http_client.hpp"
#include "transport/http/tls_roots.hpp"

namespace welko::transport {

namespace asio = boost::asio;
using core::CoreError;
using core::Result;

namespace {

using HeadSignature = void(Result<ClientResponse>);
// A body reader is only woken up; it takes the item itself once it runs. A wake-up that loses a
// race (`||`) therefore carries no data that could be thrown away with it.
using WakeSignature = void();
using WorkGuard = asio::executor_work_guard<asio::any_io_executor>;

// Easy handles an engine keeps configured for its next transfers: a caller's engine runs one
// transfer at a time; the transport thread's runs streams side by side.
constexpr std::size_t kIdleEasyHandles = 4;

constexpr const char* kForkedTransferText =
    "response body belongs to the parent process: it cannot be read after fork()";

CoreError transport_error(std::string text) {
  core::ApiCallInfo info;
  info.message = std::move(text);
  info.is_retryable = true;
  return CoreError::api_call(std::move(info));
}

// libcurl takes time-outs as long; a larger value means "practically never".
long clamp_long(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Nodes of erased map entries, kept emptied for the next insertions: a blocking call adds and
// removes its transfer and its socket's watch on every call, and a node allocation each time
// costs more than the map work itself. At most kSpareNodes are kept.
template <class Map>
class SpareNodes {
 public:
  static constexpr std::size_t kSpareNodes = 4;

  // Erases `it`; its value is destroyed here, as erase would.
  void erase(Map& map, typename Map::iterator it) {
    typename Map::node_type node = map.extract(it);
    node.mapped() = typename Map::mapped_type();
    if (spares_.size() < kSpareNodes) spares_.push_back(std::move(node));
  }
  void erase(Map& map, const typename Map::key_type& key) {
    if (auto it = map.find(key); it != map.end()) erase(map, it);
  }
  void clear(Map& map) {
    while (!map.empty()) erase(map, map.begin());
  }
  // The entry for `key`, inserted with an empty value when absent (like operator[]).
  typename Map::mapped_type& at(Map& map, const typename Map::key_type& key) {
    if (auto it = map.find(key); it != map.end()) return it->second;
    if (spares_.empty()) return map[key];
    typename Map::node_type node = std::move(spares_.back());
    spares_.pop_back();
    node.key() = key;
    return map.insert(std::move(node)).position->second;
  }

 private:
  std::vector<typename Map::node_type> spares_;
};

// Completions held back until libcurl has returned (Engine::on_ready), then run in place.
using DeferredList = std::vector<asio::any_completion_handler<void()>>;

// A waiting consumer: its handler, and a work guard that keeps its executor's run() from returning
// while the transport thread holds the handler.
template <class Signature>
struct Waiter {
  asio::any_completion_handler<Signature> handler;
  std::optional<WorkGuard> work;

  explicit operator bool() const { return static_cast<bool>(handler); }

  template <class Handler>
  void set(Handler&& h) {
    auto ex = asio::get_associated_executor(h);
    work.emplace(asio::any_io_executor(ex));
    // Two traps of Boost 1.81's any_completion_handler: its move assignment wraps the handler in
    // another one (it copies from an lvalue) and recurses without end on first use, so it is built
    // and swapped in; and it would take over the handler's cancellation slot, which we install our
    // own handler into, freeing its state under it. The lambda carries no slot.
    asio::any_completion_handler<Signature>([inner =
                                                 std::forward<Handler>(h)](auto&&... args) mutable {
      std::move(inner)(std::forward<decltype(args)>(args)...);
    }).swap(handler);
  }

  // Like complete(), or, with a list, held back there to be run in place once the caller's engine
  // is out of libcurl and out of every lock (the caller's context runs it on its own thread).
  template <class... Arg>
  void complete_or_defer(DeferredList* defer, Arg&&... arg) {
    if (defer == nullptr) {
      complete(std::forward<Arg>(arg)...);
      return;
    }
    auto h = std::move(handler);
    auto guard = std::move(work);
    work.reset();
    // Built in place: the list only ever move-constructs its handlers (see set() on assignment).
    defer->emplace_back(
        [h = std::move(h), g = std::move(guard), ... a = std::forward<Arg>(arg)]() mutable {
          std::move(h)(std::move(a)...);
        });
  }

  // Posts the completion to the waiter's own executor: never resumes a coroutine on the transport
  // thread or inside a lock.
  template <class... Arg>
  void complete(Arg&&... arg) {
    auto h = std::move(handler);
    auto guard = std::move(work);
    work.reset();
    auto ex = guard->get_executor();
    asio::post(ex, [h = std::move(h), ... a = std::forward<Arg>(arg)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }
};

// The engine's sockets by descriptor, so that a forked child can close its copies of them: Linux
// has no close-on-fork flag, and a copy left open in a long-lived child keeps a connection the
// parent has closed half alive (the server sees no FIN until every copy is gone). A bitmap of
// atomics because the child handler may neither lock nor allocate. A bit is set after socket()
// returns and cleared before close(), so a set bit always names one of our open sockets, never a
// descriptor number reused by someone else. Descriptors past the map are not tracked (a child
// then merely keeps them open).
constexpr int kTrackedSockets = 65536;
constinit std::atomic<std::uint64_t> g_socket_bits[kTrackedSockets / 64] = {};
// One past the highest word of g_socket_bits that ever had a bit set: the pre-request lookup scans
// no further (a process has a handful of sockets, all at low numbers).
constinit std::atomic<int> g_socket_words_used{0};
// Bumped each time a tracked descriptor number is opened or closed, so that what is known about
// the socket behind a number can be told stale (the number reused by another connection).
constinit std::atomic<std::uint32_t> g_socket_generation[kTrackedSockets] = {};

void track_socket(int fd, bool open) {
  if (fd < 0 || fd >= kTrackedSockets) return;
  const std::uint64_t bit = std::uint64_t{1} << (fd % 64);
  g_socket_generation[fd].fetch_add(1, std::memory_order_relaxed);
  if (open) {
    g_socket_bits[fd / 64].fetch_or(bit, std::memory_order_relaxed);
    int used = g_socket_words_used.load(std::memory_order_relaxed);
    while (used <= fd / 64 && !g_socket_words_used.compare_exchange_weak(
                                  used, fd / 64 + 1, std::memory_order_relaxed));
  } else {
    g_socket_bits[fd / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}

// libcurl's socket, opened close-on-exec as well, so that a fork-and-exec child (a subprocess)
// does not inherit the connection either.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  track_socket(fd, true);
  return fd;
}

int on_close_socket(void*, curl_socket_t fd) {
  track_socket(fd, false);
  return close(fd);
}

// Fork child hook: closes the child's copies of the parent's sockets (async-signal-safe: atomics
// and close() only). The parent's connections are unaffected; its engine is never run in the
// child, so nothing there reads the closed descriptors.
void close_inherited_sockets() {
  for (int word = 0; word < kTrackedSockets / 64; ++word) {
    std::uint64_t bits = g_socket_bits[word].exchange(0, std::memory_order_relaxed);
    while (bits != 0) {
      const int fd = word * 64 + __builtin_ctzll(bits);
      bits &= bits - 1;
      g_socket_generation[fd].fetch_add(1, std::memory_order_relaxed);
      // Should libcurl ever close a socket without the callback, its bit would outlive it: close
      // only what is still a socket, so a reused number held by a file is never touched.
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) close(fd);
    }
  }
}

// Both ends of one of our connected sockets as the pre-request hook compares them, learnt once per
// socket: the ends of a connection never change. Valid while the descriptor's generation is the one
// it was learnt in. Per thread, so that no lock is taken (a forked child could find one held).
struct SocketEnds {
  int fd = -1;
  std::uint32_t generation = 0;
  int local_port = -1;
  int peer_port = -1;
  char peer_ip[INET6_ADDRSTRLEN] = {};
};

thread_local std::vector<SocketEnds> t_socket_ends;

// The ends of `fd`, from this thread's cache or asked of the kernel; null when the socket is not
// connected (yet) or not an IP socket.
const SocketEnds* socket_ends(int fd) {
  const std::uint32_t generation = g_socket_generation[fd].load(std::memory_order_relaxed);
  SocketEnds* slot = nullptr;
  for (auto& e : t_socket_ends) {
    if (e.fd != fd) continue;
    if (e.generation == generation) return &e;
    slot = &e;
    break;
  }
  const auto port_of = [](const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return int{ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)};
    if (a.ss_family == AF_INET6)
      return int{ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)};
    return -1;
  };
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return nullptr;
  SocketEnds ends;
  ends.fd = fd;
  ends.generation = generation;
  ends.local_port = port_of(local);
  ends.peer_port = port_of(peer);
  if (ends.local_port < 0 || ends.peer_port < 0) return nullptr;
  const void* addr =
      peer.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
  if (inet_ntop(peer.ss_family, addr, ends.peer_ip, sizeof ends.peer_ip) == nullptr) return nullptr;
  if (slot != nullptr) {
    *slot = ends;
    return slot;
  }
  t_socket_ends.push_back(ends);
  return &t_socket_ends.back();
}

// The descriptor of one of our connected sockets, found by both ends of the connection as libcurl
// reports them to the pre-request hook; -1 when none matches. Scans the sockets this process opened
// (a handful); what a socket's ends are is asked of the kernel once per socket and thread.
int find_connected_socket(const char* peer_ip, int peer_port, int local_port) {
  const int words = g_socket_words_used.load(std::memory_order_relaxed);
  for (int word = 0; word < words; ++word) {
    std::uint64_t bits = g_socket_bits[word].load(std::memory_order_relaxed);
    while (bits != 0) {
      const int fd = word * 64 + __builtin_ctzll(bits);
      bits &= bits - 1;
      const SocketEnds* ends = socket_ends(fd);
      if (ends != nullptr && ends->local_port == local_port && ends->peer_port == peer_port &&
          std::strcmp(ends->peer_ip, peer_ip) == 0)
        return fd;
    }
  }
  return -1;
}

// Whether a connection is fit to carry a new request: nothing may be waiting to be read on it. A
// server that sent unrequested bytes (a second response, say) while the connection sat in the pool
// would otherwise have them read as the answer to the next request, and every later answer on it
// shifted by one; libcurl 7.88 reuses such a connection. A peer that closed it (EOF waiting) is no
// better.
bool connection_is_clean(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class Engine;

// A URL parsed by libcurl for one easy handle, handed to it as CURLOPT_CURLU. A handle kept for
// the next transfer keeps its parsed URL too: the next call to the same URL skips libcurl's
// parsing and re-assembly of it, about a sixth of libcurl's work per kept-alive call. Moves with
// its handle (take_easy, give_back_easy); the handle reads it only while a transfer runs.
struct ParsedUrl {
  ParsedUrl() = default;
  ParsedUrl(ParsedUrl&& o) noexcept
      : handle(std::exchange(o.handle, nullptr)), text(std::move(o.text)) {}
  ParsedUrl& operator=(ParsedUrl&& o) noexcept {
    std::swap(handle, o.handle);
    std::swap(text, o.text);
    return *this;
  }
  ~ParsedUrl() {
    if (handle != nullptr) curl_url_cleanup(handle);
  }

  CURLU* handle = nullptr;
  std::string text;  // the URL `handle` holds; empty when the handle was last given a URL string
};

// An easy handle kept configured between transfers, with the URL it last ran with.
struct IdleEasy {
  CURL* easy;
  ParsedUrl url;
};

// One request in flight. Fields marked [T] belong to the transport thread; the rest are guarded by
// `mu` and shared with the consumer (the awaiting coroutine, then the body stream).
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(ClientRequest r, Engine* e) : request(std::move(r)), engine(e) {}

  ClientRequest request;  // [T] after submit: owns url, header lines and body
  Engine* const engine;   // the engine that drives it, for the callbacks
  CURL* easy = nullptr;   // [T]
  ParsedUrl easy_url;     // [T] the URL `easy` holds in parsed form (see ParsedUrl)
  // [T] The header list handed to libcurl: nodes of our own over request.header_block and two
  // fixed lines (see configure); empty when none is set.
  std::vector<curl_slist> header_nodes;
  char error_buffer[CURL_ERROR_SIZE] = {};  // [T]
  int head_status = 0;                      // [T] status of the head being read
  HeaderList head_headers;                  // [T]
  bool head_seen = false;                   // [T] the final head was handed on
  int requests_out = 0;                     // [T] times libcurl was about to send the request
  bool dirty_connection = false;            // [T] refused a reused connection with bytes waiting
  bool fresh_restart = false;               // [T] restarted once on a fresh connection
  bool resend_refused = false;              // [T] stopped libcurl from sending the request again
  bool was_paused = false;                  // [T] the write callback paused it at least once

  std::mutex mu;
  Waiter<HeadSignature> head_waiter;  // until the final head arrives
  bool head_done = false;             // the head waiter was completed (head, error or abort)
  Waiter<WakeSignature> item_waiter;  // a body next() waiting for data or the end
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool ended = false;  // the transfer finished; after `chunks`, error then end
  std::optional<CoreError> end_error;
  bool cancelled = false;  // no one wants the result: drop the transfer
  bool paused = false;     // the write callback returned PAUSE
  bool unpause_pending = false;
};

class BodyStreamImpl final : public BodyStream {
 public:
  BodyStreamImpl(std::shared_ptr<Transfer> t, Engine* engine) : t_(std::move(t)), engine_(engine) {}
  ~BodyStreamImpl() override;

  asio::awaitable<std::optional<BodyItem>> next() override;

 private:
  // Under t_->mu: an item when one is ready (chunk, error, end), else nullopt.
  std::optional<std::optional<BodyItem>> try_take_locked();
  void maybe_unpause_locked();
  // Waits until data, the end or a cancellation may be there; built outside the coroutine, like
  // await_head.
  asio::awaitable<void> await_wake();

  std::shared_ptr<Transfer> t_;
  Engine* engine_;
  bool done_ = false;  // the end was yielded
};

class Engine {
 public:
  // The engine of this process. A forked child builds its own on first use: the parent's transport
  // thread does not exist there, and its pooled connections are the parent's sockets, which the
  // child must never write to. The parent's engine is leaked in the child, not destroyed (its
  // locks may be held by threads that are gone, and closing its handles would speak on the
  // parent's connections).
  static const Result<Engine*>& instance() { return g_instance.get(&Engine::create); }

  // False in a forked child for the parent's engine: nothing may be handed to it any more.
  bool current() const { return generation_ == core::fork_generation(); }

  void submit(std::function<void()> command) {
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
      ++posted_;
      asio::post(*local_ctx_, [this, c = std::move(command)] {
        --posted_;
        c();
        maybe_unbind();
      });
      return;
    }
    {
      std::lock_guard g(queue_mu_);
      queue_.push_back(std::move(command));
      queued_.store(true, std::memory_order_relaxed);
    }
    // The thread reads the queue before it sleeps; only a sleeping thread needs the wake-up (a
    // write to curl's socket pair). The seq_cst pair with run() (store sleeping_, then read
    // queued_) makes sure one side sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed)) curl_multi_wakeup(multi_);
  }

  void start(std::shared_ptr<Transfer> t) {
    // A caller's engine is started by a coroutine on its bound context, never from inside a
    // libcurl callback: the transfer is added at once instead of through a posted command, which
    // would cost a round through the context's queue and reactor before the request goes out.
    if (local_ && local_ctx_ != nullptr && current()) {
      add(std::move(t));
      maybe_unbind();
      return;
    }
    submit([this, t = std::move(t)]() mutable { add(std::move(t)); });
  }
  void cancel(std::shared_ptr<Transfer> t) {
    submit([this, t = std::move(t)] { remove(t.get(), std::nullopt); });
  }
  void unpause(std::shared_ptr<Transfer> t) {
    submit([t = std::move(t)] {
      {
        std::lock_guard g(t->mu);
        t->unpause_pending = false;
        if (!t->paused || t->easy == nullptr) return;
        t->paused = false;
      }
      // May call the write callback at once, on this thread: no lock may be held here.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

 private:
  Engine() = default;

 public:
  ~Engine() {
    for (IdleEasy& e : idle_easy_) curl_easy_cleanup(e.easy);
  }

 private:
  static Result<Engine*> create() {
    // Reference-counted by libcurl: in a forked child this only counts once more.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return CoreError::other("libcurl global initialisation failed");
    // Once per process image: a forked child inherits the hook along with the handler.
    static std::once_flag hook_once;
    std::call_once(hook_once, [] { (void)core::add_fork_child_hook(&close_inherited_sockets); });
    auto* e = new Engine();  // never destroyed: the thread runs for the life of the process
    e->generation_ = core::fork_generation();
    e->multi_ = curl_multi_init();
    e->share_ = curl_share_init();
    if (e->multi_ == nullptr || e->share_ == nullptr)
      return CoreError::other("libcurl multi handle could not be created");
    // Shared by the transport thread and every caller's engine: the connection cache too, so a
    // connection kept alive by one call is reused by the next, whichever thread drives it.
    curl_share_setopt(e->share_, CURLSHOPT_LOCKFUNC, &Engine::on_share_lock);
    curl_share_setopt(e->share_, CURLSHOPT_UNLOCKFUNC, &Engine::on_share_unlock);
    curl_share_setopt(e->share_, CURLSHOPT_USERDATA, e);
    curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    // The idle-connection cache of both shared clients. libcurl has no per-host idle limit.
    curl_multi_setopt(e->multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(kMaxIdleConnectionsPerHost * 2));
    try {
      std::thread([e] { e->run(); }).detach();
    } catch (const std::exception& ex) {
      return CoreError::other(std::string("transport thread could not start: ") + ex.what());
    }
    return e;
  }

 public:
  // The engine of the calling thread, for a transfer started by a coroutine that runs on `ctx`,
  // the context of a blocking call on this thread: the call does its own transfer, with no
  // hand-off to the transport thread and no wake-up of another thread. Its multi handle is driven
  // by `ctx` through libcurl's socket and timer callbacks; connections, DNS and TLS sessions are in
  // `shared`'s share, so a connection kept alive by any call is reused by the next. Null when this
  // thread's engine still has transfers on another context (the transport thread then takes it).
  static Engine* for_blocking_call(asio::io_context& ctx, Engine& shared);

 private:
  friend class LocalEngineService;

  // A socket libcurl wants watched, registered with the caller's context without owning it.
  struct Watch {
    explicit Watch(asio::io_context& ctx) : d(ctx) {}
    ~Watch() { (void)d.release(); }  // the socket is libcurl's: never closed here
    asio::posix::stream_descriptor d;
    std::uint32_t generation = 0;  // the socket's open generation when it joined (idle_watches_)
    int what = 0;                  // CURL_POLL_IN / _OUT / _INOUT
    bool in_wait = false;
    bool out_wait = false;
    bool failed = false;          // a wait failed: the descriptor is not waited for again
    bool just_registered = true;  // not armed yet since it joined the reactor
    bool out_registered = false;  // a write wait put EPOLLOUT into its registration
  };

  static void on_share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Engine*>(user)->share_locks_[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void on_share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Engine*>(user)->share_locks_[data % CURL_LOCK_DATA_LAST].unlock();
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    static_cast<Engine*>(user)->watch(s, what);
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* user) {
    static_cast<Engine*>(user)->set_timer(ms);
    return 0;
  }

  void watch(curl_socket_t s, int what) {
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
      (void)w->d.release();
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
  // A kept watch is trusted again only while its socket's open generation is the one it joined
  // in: libcurl may close the socket on any thread (closing takes it out of this epoll set too)
  // and a new socket may get its number. A socket is either watched or kept, never both.
  static constexpr std::size_t kIdleWatches = 4;
  void keep_idle(curl_socket_t s, std::shared_ptr<Watch> w) {
    if (!w || w->failed || w->out_registered || w->in_wait || w->out_wait || s < 0 ||
        s >= kTrackedSockets || context_gone_)
      return;  // released here
    if (idle_watches_.size() >= kIdleWatches) idle_watches_.erase(idle_watches_.begin());
    idle_watches_.push_back(std::move(w));
  }
  std::shared_ptr<Watch> take_idle(curl_socket_t s) {
    for (auto it = idle_watches_.begin(); it != idle_watches_.end(); ++it) {
      if ((*it)->d.native_handle() != s) continue;
      std::shared_ptr<Watch> w = std::move(*it);
      idle_watches_.erase(it);
      if (w->generation != g_socket_generation[s].load(std::memory_order_relaxed)) {
        // The socket it joined with was closed: its registration went with it. Released (the
        // reactor's delete finds nothing) before the new socket joins.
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
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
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
      w->d.async_wait(in ? asio::posix::stream_descriptor::wait_read
                         : asio::posix::stream_descriptor::wait_write,
                      [this, s, weak, dir](const boost::system::error_code& ec) {
                        on_ready(s, weak, dir, ec);
                      });
    }
  }

  void on_ready(curl_socket_t s, const std::weak_ptr<Watch>& weak, int dir,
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
  void set_timer(long ms) {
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

  void arm_timer() {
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

  void drive(curl_socket_t s, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, s, flags, &running);
    collect_done();
  }

  // Hands finished transfers on.
  void collect_done() {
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
  void maybe_unbind() {
    if (!local_ || local_ctx_ == nullptr || !active_.empty() || posted_ != 0) return;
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
  void park_timer() {
    if (!timer_armed_ || timer_parked_ || !timer_) return;
    timer_parked_ = true;
    timer_ctx_->get_executor().on_work_finished();
  }
  void unpark_timer() {
    if (!timer_parked_) return;
    timer_parked_ = false;
    timer_ctx_->get_executor().on_work_started();
  }

  // The caller's context is being destroyed (LocalEngineService::shutdown): every transfer still
  // here is dropped (its connection closed) along with the handlers waiting on it, and so are the
  // watches and the timer. From now on commands run inline and nothing is posted.
  void release_context() {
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
    std::vector<std::shared_ptr<Transfer>> dropped;
    dropped.reserve(active_.size());
    for (auto& entry : active_) dropped.push_back(entry.second);
    active_.clear();
    for (auto& t : dropped) {
      release_handles(*t, false);
      std::optional<Waiter<HeadSignature>> head;
      std::optional<Waiter<WakeSignature>> item;
      {
        std::lock_guard g(t->mu);
        t->cancelled = true;
        t->ended = true;
        t->head_done = true;
        // Moved out (never move-assigned, see Waiter) and destroyed outside the lock: a waiting
        // coroutine's frame goes with its handler, and its body stream locks the transfer.
        head.emplace(std::move(t->head_waiter));
        item.emplace(std::move(t->item_waiter));
      }
    }
  }

  // The loop of the transport thread: runs the queued commands, drives libcurl, then sleeps in
  // curl_multi_poll until a socket is ready, a libcurl timer is due, or submit() wakes it. It never
  // polls without waiting: on a loaded machine a spin for the next event costs more CPU than the
  // wake-up it saves, and the spinning thread is preempted anyway.
  void run() {
    std::vector<std::function<void()>> commands;
    for (;;) {
      if (queued_.load(std::memory_order_acquire)) {
        {
          std::lock_guard g(queue_mu_);
          commands.swap(queue_);
          queued_.store(false, std::memory_order_relaxed);
        }
        for (auto& c : commands) c();
        commands.clear();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_done();
      sleeping_.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!queued_.load(std::memory_order_relaxed)) {
        // The time-out only bounds the sleep: libcurl shortens it to its own next timer.
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
      sleeping_.store(false, std::memory_order_relaxed);
    }
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
    return install_embedded_roots(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK
                                                                  : CURLE_SSL_CACERT_BADFILE;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static int on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port);
  bool restart_on_fresh_connection(Transfer& t, CURLcode result);

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard g(t->mu);
      if (t->cancelled) return;  // the caller gave up before the transfer started
    }
    // libcurl would guess "http" for a URL without a scheme; such a URL is refused instead.
    const std::string& url = t->request.url;
    const bool http = url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
    const bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    if (!http && !https) {
      fail_head(*t, transport_error("URL rejected: only http:// and https:// URLs are fetched"));
      return;
    }
    if (!take_easy(*t)) {
      fail_head(*t, transport_error("libcurl easy handle could not be created"));
      return;
    }
    CURL* easy = t->easy;
    configure(*t);
    // Adding asks for a time-out of zero ("act now"). Done here rather than posted: this is not a
    // libcurl callback, and a posted action costs the caller's context a round through its reactor
    // before the request can go out.
    unpark_timer();
    adding_ = true;
    const CURLMcode added = curl_multi_add_handle(multi_, easy);
    adding_ = false;
    if (added != CURLM_OK) {
      timeout_due_ = false;
      curl_easy_cleanup(easy);
      t->easy = nullptr;
      t->header_nodes.clear();
      fail_head(*t, transport_error("libcurl could not start the transfer"));
      return;
    }
    active_nodes_.at(active_, easy) = std::move(t);
    if (timeout_due_) {
      timeout_due_ = false;
      drive(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  // Gives `t` an easy handle with the options every transfer shares: one kept from a finished
  // transfer (with its parsed URL), or a new one. False when libcurl cannot make one.
  bool take_easy(Transfer& t) {
    if (!idle_easy_.empty()) {
      t.easy = idle_easy_.back().easy;
      t.easy_url = std::move(idle_easy_.back().url);
      idle_easy_.pop_back();
      return true;
    }
    CURL* e = curl_easy_init();
    if (e == nullptr) return false;
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A proxy's CONNECT reply is not the response: keep its head out of the header callback.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // TLS: the embedded roots only. With CAINFO/CAPATH null libcurl loads no system store, and the
    // context callback installs the store parsed once at start.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
    return true;
  }

  // Takes back the handle of a transfer that is out of the multi handle. Only a transfer that ran
  // its plain course (finished, never paused, not restarted) leaves a handle fit for another: its
  // per-transfer options are all set again by configure(). Any other is freed.
  void give_back_easy(CURL* e, ParsedUrl url, bool reusable) {
    if (!reusable || idle_easy_.size() >= kIdleEasyHandles) {
      curl_easy_cleanup(e);
      return;  // `url` goes with it
    }
    // Nothing may point into the finished transfer while the handle waits.
    curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    idle_easy_.push_back(IdleEasy{e, std::move(url)});
  }

  // Points `e` at `url`. A handle that last ran with the same URL keeps it as it is; any other URL
  // is parsed once into the handle's own CURLU, with the flags libcurl uses for a URL string.
  //
  // A handle keeps the URL text it derived from its CURLU and does not derive it again when given
  // another CURLU; unsetting CURLOPT_URL drops that text, so the next transfer takes the new one.
  // A URL that does not parse goes to libcurl as a string, which fails it with libcurl's own error.
  static void set_url(CURL* e, ParsedUrl& parsed, const std::string& url) {
    if (!parsed.text.empty() && parsed.text == url) return;
    curl_easy_setopt(e, CURLOPT_URL, static_cast<const char*>(nullptr));
    if (parsed.handle == nullptr) parsed.handle = curl_url();
    if (parsed.handle != nullptr &&
        curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      parsed.text = url;
      curl_easy_setopt(e, CURLOPT_CURLU, parsed.handle);
      return;
    }
    parsed.text.clear();
    curl_easy_setopt(e, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  }

  // The options of one transfer. A handle may come from an earlier transfer (take_easy): every
  // option that some transfer sets is set here each time, to its value or to libcurl's default.
  void configure(Transfer& t) {
    CURL* e = t.easy;
    const ClientRequest& r = t.request;
    const HttpClient& c = *r.client;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    set_url(e, t.easy_url, r.url);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 0L);
    // Time-outs and pooling.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_long(c.connect_timeout_ms()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_long(c.request_timeout_ms()));  // 0: none
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(c.settings().idle_timeout_s));
    if (c.settings().tcp_keepalive_s) {
      const long secs = static_cast<long>(*c.settings().tcp_keepalive_s);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    } else {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 0L);
    }
    // Proxy, chosen by the target's scheme. With explicit settings, a scheme without a proxy gets
    // "" so that libcurl does not fall back to the environment's variables; without them, null
    // leaves libcurl to the environment.
    const auto& p = c.proxies();
    if (p.explicit_settings) {
      const bool https = r.url.size() >= 8 && strncasecmp(r.url.c_str(), "https://", 8) == 0;
      const auto& chosen = https ? p.https : p.http;
      curl_easy_setopt(e, CURLOPT_PROXY, chosen ? chosen->c_str() : "");
      curl_easy_setopt(
          e, CURLOPT_NOPROXY,
          chosen && p.no_proxy ? p.no_proxy->c_str() : static_cast<const char*>(nullptr));
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, static_cast<const char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_NOPROXY, static_cast<const char*>(nullptr));
    }
    // Method and body. A body is always handed over as POSTFIELDS (never the read callback, whose
    // default reads standard input).
    const char* custom = nullptr;
    switch (r.method) {
      case HttpMethod::Get:
        custom = r.body ? "GET" : nullptr;
        break;
      case HttpMethod::Post:
        break;
      case HttpMethod::Put:
        custom = "PUT";
        break;
      case HttpMethod::Delete:
        custom = "DELETE";
        break;
      case HttpMethod::Patch:
        custom = "PATCH";
        break;
    }
    if (r.body || r.method == HttpMethod::Post) {
      const std::string& body = r.body ? *r.body : empty_body_;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom);
    // Headers: the caller's lines, then "Expect:" (no 100-continue round trip) and, for a body sent
    // without a Content-Type, "Content-Type:" so libcurl does not add its form type.
    //
    // The list is built from nodes of our own rather than curl_slist_append, which would copy
    // every line into two allocations of its own: libcurl only reads a CURLOPT_HTTPHEADER list
    // (it neither changes nor frees it), and the nodes and the lines they point at (the request's
    // header block, the fixed lines below) live in the transfer until release_handles takes the
    // list off the handle. The fixed lines are writable arrays only because curl_slist's `data`
    // is a plain char pointer.
    static char expect_line[] = "Expect:";
    static char no_content_type_line[] = "Content-Type:";
    bool has_content_type = false;
    std::string& block = t.request.header_block;
    if (t.header_nodes.capacity() == 0 && !spare_header_nodes_.empty()) {
      t.header_nodes.swap(spare_header_nodes_.back());
      spare_header_nodes_.pop_back();
    }
    t.header_nodes.clear();
    t.header_nodes.reserve(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\0')) +
                           2);
    for (std::size_t at = 0; at < block.size();) {
      char* line = block.data() + at;
      const std::size_t length = std::strlen(line);
      if (length >= 13 && (strncasecmp(line, "content-type:", 13) == 0 ||
                           strncasecmp(line, "content-type;", 13) == 0))
        has_content_type = true;
      t.header_nodes.push_back(curl_slist{line, nullptr});
      at += length + 1;
    }
    t.header_nodes.push_back(curl_slist{expect_line, nullptr});
    if (!has_content_type && (r.body || r.method == HttpMethod::Post))
      t.header_nodes.push_back(curl_slist{no_content_type_line, nullptr});
    for (std::size_t i = 0; i + 1 < t.header_nodes.size(); ++i)
      t.header_nodes[i].next = &t.header_nodes[i + 1];
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_nodes.data());
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }

  // Takes the transfer's easy handle out of the multi handle and frees its header list. Removing
  // an unfinished transfer closes its connection instead of returning it to the pool; the handle
  // is kept for another transfer when `reusable` (see give_back_easy).
  void release_handles(Transfer& t, bool reusable) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi_, t.easy);
      give_back_easy(t.easy, std::move(t.easy_url), reusable);
      t.easy = nullptr;
    }
    t.header_nodes.clear();
    // The emptied storage serves the next transfer's list (see spare_header_nodes_).
    if (t.header_nodes.capacity() != 0 && spare_header_nodes_.size() < kSpareHeaderLists)
      spare_header_nodes_.push_back(std::exchange(t.header_nodes, {}));
  }

  // Ends a transfer: `result` when libcurl finished it, nullopt when it is cancelled.
  void remove(Transfer* t, std::optional<CURLcode> result) {
    auto it = t->easy != nullptr ? active_.find(t->easy) : active_.end();
    std::shared_ptr<Transfer> keep;
    if (it != active_.end()) {
      keep = it->second;
      active_nodes_.erase(active_, it);
    }
    std::optional<CoreError> error;
    if (!result) {
      error = CoreError::aborted();
    } else if (*result != CURLE_OK) {
      std::string text = t->error_buffer[0] != '\0' ? std::string(t->error_buffer)
                                                    : std::string(curl_easy_strerror(*result));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (t->resend_refused)
        text = "connection closed after the request was sent, before a response head was received";
      error = transport_error(std::move(text));
    }
    release_handles(*t, result && *result == CURLE_OK && !t->was_paused && !t->fresh_restart);
    if (!t->head_seen && result && *result == CURLE_OK) {
      error = transport_error("connection closed before a response head was received");
    }
    std::lock_guard g(t->mu);
    if (!t->head_done) {
      t->head_done = true;
      if (t->head_waiter) t->head_waiter.complete(Result<ClientResponse>(*error));
      return;
    }
    t->ended = true;
    t->end_error = std::move(error);
    if (!result) t->end_error.reset();  // cancelled: the consumer is gone or asked for it
    if (t->item_waiter) t->item_waiter.complete();
  }

  void fail_head(Transfer& t, CoreError error) {
    std::lock_guard g(t.mu);
    if (t.head_done) return;
    t.head_done = true;
    if (t.head_waiter) t.head_waiter.complete(Result<ClientResponse>(std::move(error)));
  }

  void deliver_head(Transfer& t) {
    t.head_seen = true;
    std::lock_guard g(t.mu);
    if (t.head_done) return;  // cancelled meanwhile; the cancel command is on its way
    t.head_done = true;
    ClientResponse response;
    response.status = static_cast<std::uint16_t>(t.head_status);
    response.headers = std::move(t.head_headers);
    response.body = std::make_unique<BodyStreamImpl>(t.shared_from_this(), this);
    if (t.head_waiter)
      t.head_waiter.complete_or_defer(deferred_, Result<ClientResponse>(std::move(response)));
  }

  static constinit core::ForkLocal<Result<Engine*>> g_instance;

  std::uint64_t generation_ = 0;  // the fork generation this engine was built in
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex queue_mu_;
  std::vector<std::function<void()>> queue_;  // guarded by queue_mu_
  std::atomic<bool> queued_{false};           // queue_ may hold commands; set under queue_mu_
  std::atomic<bool> sleeping_{false};  // the thread is in (or about to enter) a blocking poll
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // the driving thread only
  SpareNodes<decltype(active_)> active_nodes_;
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];  // the share's, by lock data
  // A caller's engine (for_blocking_call): bound to the context of the call it serves while it has
  // transfers; its watches and timer belong to that context.
  bool local_ = false;
  asio::io_context* local_ctx_ = nullptr;
  std::size_t posted_ = 0;  // commands posted to local_ctx_ and not run yet (a start among them)
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<std::shared_ptr<Watch>> idle_watches_;  // pooled sockets' watches (keep_idle)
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

constinit core::ForkLocal<Result<Engine*>> Engine::g_instance;

// The engine of one blocking context (a blocking call's, or a stream's that its consumer drives),
// kept with that context: made on its first transfer, torn down when the context is destroyed. A
// context is run by one thread at a time, so its engine is too. Left alone in a forked child (the
// context is the parent's, and so are its engine's connections).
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
  ~LocalEngineService() override {
    if (engine == nullptr || generation != core::fork_generation()) return;
    curl_multi_cleanup(engine->multi_);
    delete engine;
  }
};

Engine* Engine::for_blocking_call(asio::io_context& ctx, Engine& shared) {
  auto& slot = asio::use_service<LocalEngineService>(ctx);
  if (slot.engine == nullptr) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return nullptr;
    auto* e = new Engine();
    e->generation_ = core::fork_generation();
    e->local_ = true;
    e->multi_ = multi;
    e->share_ = shared.share_;
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(kMaxIdleConnectionsPerHost * 2));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, e);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, e);
    slot.engine = e;
    slot.generation = e->generation_;
  }
  Engine* e = slot.engine;
  if (e->context_gone_) return nullptr;
  e->local_ctx_ = &ctx;
  return e;
}

size_t Engine::on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  const std::string_view line(data, total);
  // Anything after the final head (trailers) is not a response header.
  if (t.head_seen) return total;
  if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
    // A status line starts a new head (a 1xx head is followed by another one).
    t.head_headers.clear();
    t.head_status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      size_t i = sp + 1;
      for (int n = 0; n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++n, ++i)
        code = code * 10 + (line[i] - '0');
      t.head_status = code;
    }
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a head: a final one is handed on, a 1xx one is forgotten.
    if (t.head_status >= 200) {
      t.engine->deliver_head(t);
    } else {
      t.head_headers.clear();
    }
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: a continuation of the previous value.
    if (!t.head_headers.empty()) {
      auto v = trim_blanks(line);
      if (!v.empty()) {
        auto& prev = t.head_headers.back().second;
        if (!prev.empty()) prev.push_back(' ');
        prev.append(v);
      }
    }
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name(line.substr(0, colon));
  for (auto& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Room for a usual head at once rather than growing one header at a time.
  if (t.head_headers.capacity() == 0) t.head_headers.reserve(12);
  t.head_headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  return total;
}

size_t Engine::on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (!t.head_seen) t.engine->deliver_head(t);
  std::lock_guard g(t.mu);
  if (t.cancelled) return 0;  // fails the transfer; the cancel command removes it
  if (total == 0) return 0;
  if (t.buffered >= kBodyBufferLimit) {
    // The consumer is slow: stop reading the socket. libcurl keeps this data and offers it again
    // once the transfer is unpaused.
    t.paused = true;
    t.was_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.chunks.emplace_back(data, total);
  t.buffered += total;
  // On a caller's engine the reader resumes in place once libcurl has returned (a driven stream
  // then decodes the event without another round through its context), else by a post.
  if (t.item_waiter) t.item_waiter.complete_or_defer(t.engine->deferred_);
  return total;
}

// Called by libcurl each time it is about to send the request, on a new or a reused connection.
int Engine::on_prereq(void* user, char* peer_ip, char* /*local_ip*/, int peer_port,
                      int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  // A second time means libcurl is re-sending on its own: a reused connection died after the
  // request went out (reset, or closed without an answer). That was an attempt, which only our
  // retry loop may repeat (counted, logged, with its back-off); the server may already act on it.
  if (++t.requests_out > 1) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  long new_connections = 0;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &new_connections);
  if (new_connections > 0) return CURL_PREREQFUNC_OK;  // fresh: nothing can be pending on it yet
  const int fd = find_connected_socket(peer_ip, peer_port, local_port);
  if (fd < 0 || connection_is_clean(fd)) return CURL_PREREQFUNC_OK;
  // Shut down, the connection is seen dead by libcurl's next check and dropped from the pool even
  // if libcurl files it back there after this abort. The descriptor stays libcurl's to close.
  shutdown(fd, SHUT_RDWR);
  t.dirty_connection = true;
  return CURL_PREREQFUNC_ABORT;
}

// A transfer stopped before its request went out because the reused connection had bytes waiting
// is started again, once, on a fresh connection. True when it was.
bool Engine::restart_on_fresh_connection(Transfer& t, CURLcode result) {
  if (result != CURLE_ABORTED_BY_CALLBACK || !t.dirty_connection || t.fresh_restart) return false;
  t.fresh_restart = true;
  t.dirty_connection = false;
  t.requests_out = 0;
  t.error_buffer[0] = '\0';
  curl_multi_remove_handle(multi_, t.easy);
  curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
  return curl_multi_add_handle(multi_, t.easy) == CURLM_OK;
}

BodyStreamImpl::~BodyStreamImpl() {
  // In a forked child a parent's transfer is left as it is: its lock may be held by the parent's
  // transport thread, which is not there to release it.
  if (!engine_->current()) [[unlikely]]
    return;
  bool cancel = false;
  {
    std::lock_guard g(t_->mu);
    t_->cancelled = true;
    cancel = !t_->ended;
    t_->chunks.clear();
  }
  if (cancel) engine_->cancel(t_);
}

std::optional<std::optional<BodyItem>> BodyStreamImpl::try_take_locked() {
  Transfer& t = *t_;
  if (!t.chunks.empty()) {
    std::string chunk = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.buffered -= chunk.size();
    maybe_unpause_locked();
    return std::optional<BodyItem>(BodyItem(std::move(chunk)));
  }
  if (t.ended) {
    if (t.end_error) {
      CoreError e = std::move(*t.end_error);
      t.end_error.reset();
      return std::optional<BodyItem>(BodyItem(std::move(e)));
    }
    return std::optional<BodyItem>();
  }
  maybe_unpause_locked();
  return std::nullopt;
}

void BodyStreamImpl::maybe_unpause_locked() {
  Transfer& t = *t_;
  if (t.paused && !t.unpause_pending && t.buffered <= kBodyBufferLimit / 2) {
    t.unpause_pending = true;
    engine_->unpause(t_);
  }
}

asio::awaitable<void> BodyStreamImpl::await_wake() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, WakeSignature>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(t_->mu);
        t_->item_waiter.set(std::move(handler));
        // The transport thread may have delivered between the caller's check and here.
        if (!t_->chunks.empty() || t_->ended) {
          t_->item_waiter.complete();
          return;
        }
        if (slot.is_connected()) {
          std::weak_ptr<Transfer> weak = t_;
          slot.assign([weak](asio::cancellation_type) {
            auto t = weak.lock();
            if (!t) return;
            std::lock_guard g(t->mu);
            if (t->item_waiter) t->item_waiter.complete();
          });
        }
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<BodyItem>> BodyStreamImpl::next() {
  if (done_) co_return std::nullopt;
  if (!engine_->current()) [[unlikely]] {
    // Read in a forked child: the transfer is the parent's and nothing here will ever feed it.
    done_ = true;
    co_return BodyItem(transport_error(kForkedTransferText));
  }
  for (;;) {
    {
      std::lock_guard g(t_->mu);
      if (auto ready = try_take_locked()) {
        if (!ready->has_value()) done_ = true;
        co_return std::move(*ready);
      }
    }
    // A cancelled read takes nothing: whatever arrives stays queued for the next call.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return BodyItem(CoreError::aborted());
    auto wake = await_wake();
    co_await std::move(wake);
    if (cs.cancelled() != asio::cancellation_type::none) co_return BodyItem(CoreError::aborted());
  }
}

}  // namespace

namespace detail {

core::Status ensure_curl_engine() {
  const auto& e = Engine::instance();
  if (!e.ok()) return e.error();
  return core::ok_status();
}

}  // namespace detail

namespace {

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
        Engine* const e = driver_for(asio::get_associated_executor(handler), shared);
        auto t = std::make_shared<Transfer>(std::move(request), e);
        auto slot = asio::get_associated_cancellation_slot(handler);
        {
          std::lock_guard g(t->mu);
          t->head_waiter.set(std::move(handler));
        }
        if (slot.is_connected()) {
          std::weak_ptr<Transfer> weak = t;
          slot.assign([weak, e](asio::cancellation_type) {
            auto tr = weak.lock();
            if (!tr) return;
            {
              std::lock_guard g(tr->mu);
              if (tr->head_done) return;  // the head is out: the body owns the transfer now
              tr->head_done = true;
              tr->cancelled = true;
              if (tr->head_waiter)
                tr->head_waiter.complete(Result<ClientResponse>(CoreError::aborted()));
            }
            e->cancel(tr);
          });
        }
        e->start(std::move(t));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace

// A plain function handing back the head operation: a coroutine layer here would cost a frame (an
// allocation of over 1 KB) per call. The request travels inside the operation until it is awaited.
asio::awaitable<Result<ClientResponse>> send_request(ClientRequest request) {
  const auto& engine = Engine::instance();
  if (!engine.ok())
    return core::failed_awaitable<ClientResponse>(transport_error(engine.error().message()));
  return await_head(std::move(request), *engine);
}

}  // namespace welko::transport
