/* Fails chosen allocations of the threads that bear one name (a thread of welko's own, such as the
 * file recorder's "welko-recording"), for the tests of what such a thread does when memory runs
 * out. fail_nth_alloc.c counts only the thread that arms it; this one counts, from whichever
 * thread arms it, the allocations made by the named threads. Loaded with LD_PRELOAD into a child
 * interpreter and driven through ctypes:
 *
 *   void fail_thread_alloc_arm(const char *name, long n, long count)
 *       counting starts now, over the threads named `name` (at most 15 bytes); their nth
 *       allocation and the count - 1 after it fail (NULL, errno ENOMEM); the later ones succeed
 *   long fail_thread_alloc_disarm(long *failed)
 *       stops counting; returns how many allocations were counted and sets *failed to how many
 *       of them failed
 *
 * Build: gcc -shared -fPIC -O2 -o fail_thread_alloc.so fail_thread_alloc.c
 *
 * Nothing here allocates: the name is read with prctl(PR_GET_NAME) into the stack, and the state
 * is atomics. While armed, every allocation of every thread asks its own name (one system call):
 * a test costs, not a product. */

#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static atomic_int armed;
static char target_name[16];
static atomic_long first;  /* the first allocation to fail, counting from 1 */
static atomic_long last;   /* the last one to fail */
static atomic_long counted;
static atomic_long failed;

__attribute__((visibility("default"))) void fail_thread_alloc_arm(const char* name, long n,
                                                                  long count) {
  atomic_store(&armed, 0);
  strncpy(target_name, name, sizeof(target_name) - 1);
  target_name[sizeof(target_name) - 1] = '\0';
  atomic_store(&counted, 0);
  atomic_store(&failed, 0);
  atomic_store(&first, n);
  atomic_store(&last, n + (count > 0 ? count : 1) - 1);
  atomic_store(&armed, 1);
}

__attribute__((visibility("default"))) long fail_thread_alloc_disarm(long* failed_out) {
  atomic_store(&armed, 0);
  if (failed_out != NULL) *failed_out = atomic_load(&failed);
  return atomic_load(&counted);
}

/* Counts one allocation of a named thread; true when it is one to fail. */
static int this_one_fails(void) {
  if (!atomic_load_explicit(&armed, memory_order_relaxed)) return 0;
  char name[16] = {0};
  if (prctl(PR_GET_NAME, name) != 0 || strcmp(name, target_name) != 0) return 0;
  long k = atomic_fetch_add(&counted, 1) + 1;
  if (k < atomic_load(&first) || k > atomic_load(&last)) return 0;
  atomic_fetch_add(&failed, 1);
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
