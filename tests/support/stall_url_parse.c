/* Holds a thread inside the build of one of welko's shared HTTP clients, for the test of a fork
 * made during that build (tests/python/test_fork.py). Loaded with LD_PRELOAD into a child
 * interpreter, it stands in front of libcurl's curl_url_set. Once armed (stall_url_parse_arm, over
 * ctypes), the next parse of the URL named by STALL_URL_TEXT in the process that loaded this (not
 * in a child it forks) creates the file named by STALL_URL_MARK and then sleeps STALL_URL_MS
 * milliseconds before forwarding to libcurl. With that URL as the configured proxy, the parse is
 * the build's check of the proxy, made with the client's cell taken.
 *
 *   gcc -shared -fPIC -O2 -o stall_url_parse.so stall_url_parse.c -ldl */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*url_set_fn)(void *, int, const char *, unsigned int);

static pid_t loaded_by;
static volatile int armed;

__attribute__((constructor)) static void remember_loader(void) { loaded_by = getpid(); }

void stall_url_parse_arm(void) { __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST); }

int curl_url_set(void *url, int part, const char *content, unsigned int flags) {
  /* libcurl comes in with the extension, loaded local to it: found by its name, not RTLD_NEXT. */
  void *curl = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  url_set_fn real = curl != NULL ? (url_set_fn)dlsym(curl, "curl_url_set") : NULL;
  const char *text = getenv("STALL_URL_TEXT");
  if (getpid() == loaded_by && content != NULL && text != NULL && strcmp(content, text) == 0 &&
      __atomic_exchange_n(&armed, 0, __ATOMIC_SEQ_CST)) {
    const char *mark = getenv("STALL_URL_MARK");
    const char *ms = getenv("STALL_URL_MS");
    if (mark != NULL) close(open(mark, O_CREAT | O_WRONLY, 0600));
    long wait_ms = ms != NULL ? atol(ms) : 0;
    struct timespec t = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
  }
  return real != NULL ? real(url, part, content, flags) : 5; /* CURLUE_MALFORMED_INPUT */
}
