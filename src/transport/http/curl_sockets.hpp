#pragma once
// The sockets libcurl opens for welko, tracked by descriptor, and the check a reused connection
// passes before a request goes out on it.
//
// Tracking: libcurl opens and closes every socket through on_open_socket and close_socket (the end
// of the engine's close-socket callback), which keep a process-wide bitmap of our open sockets and
// a generation per descriptor number. A forked child closes its copies of them
// (close_inherited_sockets, a fork child hook); a socket watch of a caller's engine tells a reused
// number from the socket it joined with (g_socket_generation).
//
// The reused-connection check: libcurl 7.88 reuses a pooled connection on which the server has
// sent unrequested bytes, and reads them as the next answer. The pre-request hook
// (Engine::on_prereq, in curl_sockets.cpp) finds the connection's socket by both of its ends
// (find_connected_socket) and refuses it when anything waits to be read (connection_is_clean);
// the transfer then starts again, once, on a fresh connection.
//
// Threads: everything here is safe from any thread and takes no lock; the fork hook is
// async-signal-safe (atomics and close() only).

#include <curl/curl.h>

#include <atomic>
#include <cstdint>

namespace welko::transport::curl {

// Descriptors past this number are not tracked (a forked child then merely keeps them open).
inline constexpr int kTrackedSockets = 65536;

// Bumped each time a tracked descriptor number is opened or closed, so that what is known about
// the socket behind a number can be told stale (the number reused by another connection).
extern constinit std::atomic<std::uint32_t> g_socket_generation[kTrackedSockets];

// libcurl's open socket callback (CURLOPT_OPENSOCKETFUNCTION), and the close that the engine's
// close-socket callback (Engine::on_close_socket) ends with. Neither throws.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept;
int close_socket(curl_socket_t fd) noexcept;

// Whether `fd` is a socket that on_open_socket opened and close_socket has not closed yet: libcurl
// also asks to watch sockets it opens itself (the threaded resolver's socket pair), whose close
// nothing announces. Lock-free.
bool is_open_socket_of_ours(curl_socket_t fd) noexcept;

// Fork child hook: closes the child's copies of the parent's sockets.
void close_inherited_sockets();

// The descriptor of one of our connected sockets with these ends, or -1. Throws std::bad_alloc
// when the calling thread's record of socket ends cannot be made or grow (call it guarded).
int find_connected_socket(const char* peer_ip, int peer_port, int local_port);

// Whether nothing waits to be read on `fd` (no unrequested bytes, no EOF).
bool connection_is_clean(int fd);

}  // namespace welko::transport::curl
