/* Fails exactly one chosen allocation of the whole process, whichever thread makes it: the
 * counterpart of fail_nth_alloc.c (which counts one thread only) for work that runs on welko's own
 * threads, such as a live transcription session's driver on the runtime pool. Loaded with
 * LD_PRELOAD into a child interpreter, forwarding to glibc through the __libc_* entry points; the
 * child drives it through ctypes:
 *
 *   void fail_nth_alloc_any_arm(long n)         counting starts now, over every thread; the nth
 *                                               allocation fails (NULL, errno ENOMEM), once
 *   long fail_nth_alloc_any_disarm(int *fired)  stops counting; returns how many allocations
 *                                               were counted and sets *fired to whether the
 *                                               failure happened
 *
 * Build: gcc -shared -fPIC -O2 -o fail_nth_alloc_any_thread.so fail_nth_alloc_any_thread.c
 *
 * The state is lock-free atomics (nothing here may allocate or wait). The numbering depends on how
 * the threads interleave, so a given n does not name the same allocation from run to run: a sweep
 * over n covers the paths, not one chosen allocation. */

#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static atomic_int armed;
static atomic_int fired;
static atomic_long target;
static atomic_long counted;

__attribute__((visibility("default"))) void fail_nth_alloc_any_arm(long n) {
  atomic_store(&counted, 0);
  atomic_store(&fired, 0);
  atomic_store(&target, n);
  atomic_store(&armed, 1);
}

__attribute__((visibility("default"))) long fail_nth_alloc_any_disarm(int* fired_out) {
  atomic_store(&armed, 0);
  if (fired_out != NULL) *fired_out = atomic_load(&fired);
  return atomic_load(&counted);
}

/* Counts one allocation; true for the one to fail. */
static int this_one_fails(void) {
  if (!atomic_load_explicit(&armed, memory_order_relaxed)) return 0;
  if (atomic_fetch_add(&counted, 1) + 1 != atomic_load(&target)) return 0;
  atomic_store(&fired, 1);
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

/* glibc 2.36's aligned_alloc is memalign (libstdc++'s aligned operator new comes here). */
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  int saved = errno;
  void* p = memalign(alignment, size);
  errno = saved;
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return this_one_fails() ? NULL : __libc_valloc(size); }

void* pvalloc(size_t size) { return this_one_fails() ? NULL : __libc_pvalloc(size); }
