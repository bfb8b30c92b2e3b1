/* The libcurl floor of bench/python_bench.py: the least a client built on libcurl can cost.
 *
 * One easy handle, kept alive, the request body fixed, the reply kept in one growing buffer and not
 * decoded. Built by the bench with `cc -O2 curl_floor.c -lcurl`.
 *
 *   curl_floor seq URL BODY CALLS     sequential POSTs: prints {"lat_us": [...], "cpu_s": x,
 *                                     "sys_s": x} (sys_s: the kernel's part of cpu_s)
 *   curl_floor stream URL BODY        one streamed POST: prints {"items": n, "s": x, "cpu_s": x}
 *   curl_floor big URL BODY REPEAT    large replies: prints {"ms": [...], "bytes": n, "cpu_s": x}
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

struct sink {
  char *data;
  size_t size, cap;
  long events; /* "data: {" lines seen, for the stream mode */
};

static size_t on_write(char *p, size_t size, size_t n, void *user) {
  struct sink *s = user;
  size_t total = size * n;
  if (s->size + total > s->cap) {
    size_t cap = s->cap ? s->cap * 2 : 65536;
    while (cap < s->size + total) cap *= 2;
    s->data = realloc(s->data, cap);
    s->cap = cap;
  }
  memcpy(s->data + s->size, p, total);
  s->size += total;
  return total;
}

static size_t on_stream(char *p, size_t size, size_t n, void *user) {
  struct sink *s = user;
  size_t total = size * n;
  /* Events are counted by their "data: {" prefix; the framing is the server's, one event per
     write when paced. */
  for (size_t i = 0; i + 7 <= total; ++i)
    if (p[i] == 'd' && memcmp(p + i, "data: {", 7) == 0) ++s->events;
  return total;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The process's CPU time and the kernel's part of it, from one reading: two readings taken one
 * after the other can see a tick move time between the parts, and the difference then comes out
 * negative. */
static void cpu_times(double *cpu, double *sys) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  *sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  *cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + *sys;
}

static double cpu_s(void) {
  double cpu, sys;
  cpu_times(&cpu, &sys);
  return cpu;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: curl_floor seq|stream|big URL BODY [N]\n");
    return 2;
  }
  const char *mode = argv[1];
  long n = argc > 4 ? atol(argv[4]) : 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *e = curl_easy_init();
  struct curl_slist *h = curl_slist_append(NULL, "Content-Type: application/json");
  h = curl_slist_append(h, "Authorization: Bearer sk-bench");
  h = curl_slist_append(h, "Expect:");
  struct sink s = {0};
  curl_easy_setopt(e, CURLOPT_URL, argv[2]);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, argv[3]);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, strcmp(mode, "stream") == 0 ? on_stream : on_write);
  /* Warm-up: the connection is made here and kept. */
  for (int i = 0; i < 20 && strcmp(mode, "seq") == 0; ++i) {
    s.size = 0;
    curl_easy_perform(e);
  }
  if (strcmp(mode, "stream") != 0 && strcmp(mode, "seq") != 0) {
    s.size = 0;
    curl_easy_perform(e);
  }
  double cpu0, sys0;
  cpu_times(&cpu0, &sys0);
  if (strcmp(mode, "seq") == 0) {
    printf("{\"lat_us\": [");
    for (long i = 0; i < n; ++i) {
      s.size = 0;
      const double t = now_s();
      if (curl_easy_perform(e) != CURLE_OK) return 1;
      printf("%s%.1f", i ? "," : "", (now_s() - t) * 1e6);
    }
    double cpu1, sys1;
    cpu_times(&cpu1, &sys1);
    printf("], \"cpu_s\": %.6f, \"sys_s\": %.6f}\n", cpu1 - cpu0, sys1 - sys0);
  } else if (strcmp(mode, "stream") == 0) {
    const double t = now_s();
    if (curl_easy_perform(e) != CURLE_OK) return 1;
    printf("{\"items\": %ld, \"s\": %.6f, \"cpu_s\": %.6f}\n", s.events, now_s() - t,
           cpu_s() - cpu0);
  } else {
    printf("{\"ms\": [");
    for (long i = 0; i < n; ++i) {
      s.size = 0;
      const double t = now_s();
      if (curl_easy_perform(e) != CURLE_OK) return 1;
      printf("%s%.2f", i ? "," : "", (now_s() - t) * 1e3);
    }
    printf("], \"bytes\": %zu, \"cpu_s\": %.6f}\n", s.size, cpu_s() - cpu0);
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(h);
  free(s.data);
  return 0;
}
