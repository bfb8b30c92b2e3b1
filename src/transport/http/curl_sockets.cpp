#include "transport/http/curl_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/runtime/thread_owned.hpp"
#include "transport/http/curl_callback.hpp"
#include "transport/http/curl_multi_engine.hpp"

namespace welko::transport::curl {

namespace {

// The engine's sockets by descriptor, so that a forked child can close its copies of them: Linux
// has no close-on-fork flag, and a copy left open in a long-lived child keeps a connection the
// parent has closed half alive (the server sees no FIN until every copy is gone). A bitmap of
// atomics because the child handler may neither lock nor allocate. A bit is set after socket()
// returns and cleared before close(), so a set bit always names one of our open sockets, never a
// descriptor number reused by someone else. Descriptors past the map are not tracked (a child
// then merely keeps them open).
constinit std::atomic<std::uint64_t> g_socket_bits[kTrackedSockets / 64] = {};
// One past the highest word of g_socket_bits that ever had a bit set: the pre-request lookup scans
// no further (a process has a handful of sockets, all at low numbers).
constinit std::atomic<int> g_socket_words_used{0};

}  // namespace

constinit std::atomic<std::uint32_t> g_socket_generation[kTrackedSockets] = {};

namespace {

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

}  // namespace

// libcurl's socket, opened close-on-exec as well, so that a fork-and-exec child (a subprocess)
// does not inherit the connection either.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  track_socket(fd, true);
  return fd;
}

bool is_open_socket_of_ours(curl_socket_t fd) noexcept {
  if (fd < 0 || fd >= kTrackedSockets) return false;
  const std::uint64_t bit = std::uint64_t{1} << (fd % 64);
  return (g_socket_bits[fd / 64].load(std::memory_order_relaxed) & bit) != 0;
}

int close_socket(curl_socket_t fd) noexcept {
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

namespace {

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

// A ThreadOwned: a thread_local vector's destructor would be registered with glibc on the thread's
// first use, where a failed allocation ends the process (thread_owned.hpp).
constinit thread_local core::ThreadOwned<std::vector<SocketEnds>> t_socket_ends;

// The ends of `fd`, from this thread's cache or asked of the kernel; null when the socket is not
// connected (yet) or not an IP socket.
const SocketEnds* socket_ends(int fd) {
  const std::uint32_t generation = g_socket_generation[fd].load(std::memory_order_relaxed);
  std::vector<SocketEnds>& known = t_socket_ends.get();
  SocketEnds* slot = nullptr;
  for (auto& e : known) {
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
  known.push_back(ends);
  return &known.back();
}

}  // namespace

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

// Called by libcurl each time it is about to send the request, on a new or a reused connection.
int Engine::on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded([&] { return check_before_request(t, peer_ip, local_ip, peer_port, local_port); },
                 [&] {
                   t.callback_failed = true;
                   return int{CURL_PREREQFUNC_ABORT};
                 });
}

int Engine::check_before_request(Transfer& t, char* peer_ip, char* /*local_ip*/, int peer_port,
                                 int local_port) {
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

}  // namespace welko::transport::curl
