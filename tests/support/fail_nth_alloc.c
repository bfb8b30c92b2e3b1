/* Fails exactly one chosen allocation of one thread, for the allocation-failure sweep
 * (tests/python/test_allocation_failure.py). Loaded with LD_PRELOAD into a child interpreter, it
 * stands in front of glibc's allocator and forwards to it through the __libc_* entry points; the
 * child drives it through ctypes:
 *
 *   void fail_nth_alloc_arm(long n)             counting starts now, on the calling thread only;
 *                                               its nth allocation fails (NULL, errno ENOMEM),
 *                                               once; the ones after it succeed
 *   long fail_nth_alloc_disarm(int *fired)      stops counting; returns how many allocations
 *                                               were counted and sets *fired to whether the
 *                                               failure happened
 *
 * Build: gcc -shared -fPIC -O2 -o fail_nth_alloc.so fail_nth_alloc.c
 *
 * Nothing here may allocate: the state is initial-exec thread-local storage, which for a preloaded
 * library lives in the static block made with each thread (a dynamic-model variable would itself
 * be allocated by malloc on first use, from inside malloc). Only this thread counts, so the work
 * of transport and pool threads neither shifts the numbering nor takes the failure. */

#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

#define FAIL_TLS static __thread __attribute__((tls_model("initial-exec")))

FAIL_TLS int armed;
FAIL_TLS int fired;
FAIL_TLS long target;
FAIL_TLS long counted;

__attribute__((visibility("default"))) void fail_nth_alloc_arm(long n) {
  counted = 0;
  fired = 0;
  target = n;
  armed = 1;
}

__attribute__((visibility("default"))) long fail_nth_alloc_disarm(int* fired_out) {
  armed = 0;
  if (fired_out != NULL) *fired_out = fired;
  return counted;
}

/* Counts one allocation of this thread; true when it is the one to fail. */
static int this_one_fails(void) {
  if (!armed) return 0;
  if (++counted != target) return 0;
  fired = 1;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return this_one_fails() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
  return this_one_fails() ? NULL : __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
  /* realloc(p, 0) frees: a release is never failed, nor counted. */
  if (ptr != NULL && size == 0) return __libc_realloc(ptr, size);
  return this_one_fails() ? NULL : __libc_realloc(ptr, size);
}

void* reallocarray(void* ptr, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(ptr, total);
}

void* memalign(size_t alignment, size_t size) {
  return this_one_fails() ? NULL : __libc_memalign(alignment, size);
}

/* libstdc++'s aligned operator new comes here, and with it Asio's recycled handler memory. In
 * glibc 2.36 aligned_alloc is memalign, odd alignments and all, and so it stays here. */
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  /* posix_memalign leaves errno alone, success or not. */
  int saved = errno;
  void* p = memalign(alignment, size);
  errno = saved;
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return this_one_fails() ? NULL : __libc_valloc(size); }

void* pvalloc(size_t size) { return this_one_fails() ? NULL : __libc_pvalloc(size); }
