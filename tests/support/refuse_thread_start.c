/* Refuses thread starts, for the tests of what a caller sees when one of welko's threads cannot
 * start (tests/python/test_thread_starts.py). Loaded with LD_PRELOAD into a child interpreter, it
 * stands in front of the C library's pthread_create. Once armed (refuse_thread_start_arm, over
 * ctypes), every start in the process fails with EAGAIN, which is what pthread_create says when
 * the new thread's stack or memory cannot be had or the limit on threads is reached; disarming
 * returns how many starts were refused. The project's failing allocator does not reach this
 * failure: a thread's stack is a mapping, not an allocation.
 *
 * Preloaded after a sanitizer's runtime, it is what the runtime's own interceptor forwards to.
 *
 *   gcc -shared -fPIC -O2 -o refuse_thread_start.so refuse_thread_start.c -ldl */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static int armed;
static long refused;

void refuse_thread_start_arm(void) {
  __atomic_store_n(&refused, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
}

/* Stops refusing: the starts refused since the arm. */
long refuse_thread_start_disarm(void) {
  __atomic_store_n(&armed, 0, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&refused, __ATOMIC_SEQ_CST);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  static create_fn real;
  if (__atomic_load_n(&armed, __ATOMIC_SEQ_CST)) {
    __atomic_add_fetch(&refused, 1, __ATOMIC_SEQ_CST);
    return EAGAIN;
  }
  create_fn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    f = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (f == NULL) return EAGAIN;
    __atomic_store_n(&real, f, __ATOMIC_RELEASE);
  }
  return f(thread, attr, start, arg);
}
