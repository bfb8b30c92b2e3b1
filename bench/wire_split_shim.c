// wire_split_shim: where the wall time of sequential calls goes, seen from the socket.
//
// Preloaded into a client that makes one request at a time on one thread (the seq scenario), it
// times each exchange at its system calls: from the end of a request's send to the start of the
// first read that returns reply bytes (the server's work and both wake-ups), and from the end of
// that read to the start of the next request's send (the client's own work on the reply, the
// caller's code between calls, and the building of the next request). The send and the read
// themselves count in neither. At exit it prints both, median and mean, after a warm-up.
//
//   cc -O2 -shared -fPIC -o /tmp/wire_split.so bench/wire_split_shim.c -ldl
//   LD_PRELOAD=/tmp/wire_split.so python3 client.py    (or the libcurl floor binary)
//
// Meant for clients that write a request in one send and wait for readiness before they read, as
// libcurl does (the floor, welko). A blocking read waits inside the read, which neither figure
// counts; a request written in pieces is timed from its last piece. Both hold for http.client.
// send(), sendto(), recv() and recvfrom() are wrapped; a read that peeks (MSG_PEEK), fails or
// returns nothing is not the reply. Sockets used through read() and write() are not seen.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

enum { kWarmup = 500, kMaxExchanges = 1 << 20 };

static ssize_t (*real_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
static ssize_t (*real_recvfrom)(int, void*, size_t, int, struct sockaddr*, socklen_t*);

static double* to_reply;  // send end -> reply read start, µs
static double* to_next;   // reply read end -> next send start, µs
static int n_reply, n_next;
static double sent_at, replied_at;  // 0: none pending

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int ready(void) {
  if (!real_sendto) real_sendto = dlsym(RTLD_NEXT, "sendto");
  if (!real_recvfrom) real_recvfrom = dlsym(RTLD_NEXT, "recvfrom");
  if (!to_reply) to_reply = malloc(sizeof(double) * kMaxExchanges);
  if (!to_next) to_next = malloc(sizeof(double) * kMaxExchanges);
  return real_sendto && real_recvfrom && to_reply && to_next;
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
               socklen_t len) {
  if (!ready()) return -1;
  const double start = now_us();
  if (replied_at > 0 && n_next < kMaxExchanges) to_next[n_next++] = start - replied_at;
  replied_at = 0;
  const ssize_t r = real_sendto(fd, buf, n, flags, to, len);
  sent_at = now_us();
  return r;
}

ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
  if (!ready()) return -1;
  const double start = now_us();
  const ssize_t r = real_recvfrom(fd, buf, n, flags, from, len);
  if (r > 0 && !(flags & MSG_PEEK) && sent_at > 0) {
    if (n_reply < kMaxExchanges) to_reply[n_reply++] = start - sent_at;
    sent_at = 0;
    replied_at = now_us();
  }
  return r;
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  return sendto(fd, buf, n, flags, NULL, 0);
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  return recvfrom(fd, buf, n, flags, NULL, NULL);
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static void report(const char* what, double* v, int n) {
  if (n <= kWarmup) return;
  v += kWarmup;
  n -= kWarmup;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += v[i];
  qsort(v, (size_t)n, sizeof(double), by_value);
  fprintf(stderr, "wire_split: %s: median %.1f µs, mean %.1f µs (%d exchanges)\n", what, v[n / 2],
          sum / n, n);
}

__attribute__((destructor)) static void finish(void) {
  if (!to_reply || !to_next) return;
  report("send to reply", to_reply, n_reply);
  report("reply to next send", to_next, n_next);
}
