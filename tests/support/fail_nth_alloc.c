/* Fails chosen allocations, for the tests of what welko does when memory runs out (the sweep in
 * tests/python/test_allocation_failure.py and the targeted tests beside it). Loaded with LD_PRELOAD
 * into a child interpreter, it stands in front of the allocator and forwards to it; the child
 * drives it through ctypes, by way of tests/support/failing_allocator.py:
 *
 *   int fail_nth_alloc_bind(void)               looks libcurl up once the extension has loaded
 *                                               it; true when its functions were found. Call it
 *                                               before the first arm.
 *   void fail_nth_alloc_arm(int scope, long n, long count, const char *name)
 *                                               counting starts now, over `scope` (below); the
 *                                               nth allocation counted and the count - 1 after it
 *                                               fail (NULL, errno ENOMEM; operator new throws
 *                                               std::bad_alloc); the ones after them succeed.
 *                                               n = 0 only counts. `name` is the thread name of
 *                                               scope 3 (at most 15 bytes), else unused.
 *   void fail_nth_alloc_persist(int on)         for the arms that follow: once the nth allocation
 *                                               has failed, every later allocation of every
 *                                               thread fails too, in any scope, until disarm (as
 *                                               under an address-space limit, where the path that
 *                                               handles the first failure finds no memory either)
 *   long fail_nth_alloc_disarm(long *failed)    stops counting; returns how many allocations
 *                                               were counted and sets *failed to how many of
 *                                               them failed
 *   long fail_nth_alloc_counted_elsewhere(void) of those counted, how many were made by threads
 *                                               other than the one that armed
 *   long fail_nth_alloc_pauses(void)            calls of curl_easy_pause since the last arm
 *   void fail_nth_alloc_refuse_multi(int on)    while on, curl_multi_init answers NULL, as it
 *                                               does when its memory cannot be had
 *   long fail_nth_alloc_multi_refused(void)     how many curl_multi_init calls were refused
 *
 * Scopes:
 *   0 (thread)   the allocations of the arming thread only: the work of transport and pool threads
 *                neither shifts the numbering nor takes the failure
 *   1 (process)  every thread's, in one count: welko's own threads (the transport thread, the
 *                runtime pool, the recorder) take the failure as well. The numbering depends on
 *                how the threads interleave, so a given n does not name the same allocation from
 *                run to run: a sweep over n covers the paths, not one chosen allocation.
 *   2 (pause)    every thread's, but only while that thread is inside libcurl's curl_easy_pause:
 *                the resume of a paused transfer, with the write callbacks it replays held data
 *                into
 *   3 (named)    the allocations of the threads that bear `name` (one of welko's own, such as the
 *                recorder's "welko-recording"), whichever thread armed. While armed so, every
 *                allocation asks its thread's name (one system call): a test's cost.
 *
 * curl_easy_pause and curl_multi_init are interposed here too, forwarding to libcurl. Refusing
 * curl_multi_init steers a thread's transfers to the transport thread's engine: a thread that
 * cannot have a multi handle of its own hands its transfers there.
 *
 * Builds:
 *   gcc -shared -fPIC -O2 -o fail_nth_alloc.so fail_nth_alloc.c
 *       in front of glibc's allocator, through its __libc_* entry points; libstdc++'s operator
 *       new comes through malloc
 *   g++ -shared -fPIC -O2 -x c++ -DFAIL_NTH_ALLOC_SANITIZER -o fail_nth_alloc_asan.so \
 *       fail_nth_alloc.c
 *       in front of AddressSanitizer's allocator, through its __interceptor_* entry points, with
 *       the operator new family interposed too (the sanitizer's own does not go through malloc);
 *       preloaded before the sanitizer's runtime, with ASAN_OPTIONS verify_asan_link_order=0
 *
 * Nothing here may allocate: the state is initial-exec thread-local storage, which for a preloaded
 * library lives in the static block made with each thread (a dynamic-model variable would itself
 * be allocated by malloc on first use, from inside malloc), and plain globals updated with the
 * compiler's atomic builtins; a thread's name is read into the stack. The forwarding targets are
 * looked up by bind and arm, outside any count. */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef __cplusplus
#include <new>
#define FAIL_EXTERN_C extern "C"
#else
#define FAIL_EXTERN_C
#endif

#define FAIL_EXPORT FAIL_EXTERN_C __attribute__((visibility("default")))
#define FAIL_TLS static __thread __attribute__((tls_model("initial-exec")))

#ifdef FAIL_NTH_ALLOC_SANITIZER
#define REAL(name) __interceptor_##name
FAIL_EXTERN_C char* REAL(strdup)(const char* s);
FAIL_EXTERN_C char* REAL(strndup)(const char* s, size_t n);
#else
#define REAL(name) __libc_##name
#endif
FAIL_EXTERN_C void* REAL(malloc)(size_t size);
FAIL_EXTERN_C void* REAL(calloc)(size_t count, size_t size);
FAIL_EXTERN_C void* REAL(realloc)(void* ptr, size_t size);
FAIL_EXTERN_C void* REAL(memalign)(size_t alignment, size_t size);
FAIL_EXTERN_C void* REAL(valloc)(size_t size);
FAIL_EXTERN_C void* REAL(pvalloc)(size_t size);

enum { SCOPE_OFF = -1, SCOPE_THREAD = 0, SCOPE_PROCESS = 1, SCOPE_PAUSE = 2, SCOPE_NAMED = 3 };
/* Linux's bound on a thread's name, its terminating zero included. */
enum { NAME_SIZE = 16 };

/* The arming thread's marks; in the thread scope, its count too. */
FAIL_TLS int armed_here;
FAIL_TLS long counted_here;
/* How deep this thread is in curl_easy_pause (the pause scope counts only inside). */
FAIL_TLS int in_pause;
/* How deep this thread is in a call whose allocations are never counted (the sanitizer's own). */
FAIL_TLS int uncounted;

static int scope = SCOPE_OFF;
/* The first and the last allocation to fail, counting from 1. */
static long target;
static long last;
static long counted;
static long elsewhere;
static long failed;
/* Written only while the scope is off; read after the scope's acquiring load. */
static char target_name[NAME_SIZE];
static long pauses;
static int refuse_multi;
static long multi_refused;
/* Whether an arm is persistent, and whether its failure has come (every allocation fails then). */
static int persist;
static int persisting;

#define LOAD(v) __atomic_load_n(&(v), __ATOMIC_ACQUIRE)
#define STORE(v, x) __atomic_store_n(&(v), (x), __ATOMIC_RELEASE)
#define BUMP(v) __atomic_add_fetch(&(v), 1, __ATOMIC_ACQ_REL)

typedef int (*pause_fn)(void*, int);
typedef void* (*multi_init_fn)(void);
static pause_fn real_pause;
static multi_init_fn real_multi_init;

#ifdef FAIL_NTH_ALLOC_SANITIZER
typedef int (*getattr_fn)(pthread_t, pthread_attr_t*);
static getattr_fn real_getattr;
typedef void* (*new_fn)(size_t);
typedef void* (*new_aligned_fn)(size_t, size_t);
static new_fn real_new, real_new_array;
static new_aligned_fn real_new_aligned, real_new_array_aligned;
#endif

/* The forwarding targets, once libcurl (and the sanitizer's operators) are loaded. dlopen and
 * dlsym allocate: called outside any count. libcurl is not found through RTLD_NEXT: the extension
 * that needs it is loaded with RTLD_LOCAL, which keeps libcurl out of the global scope. */
static void resolve(void) {
  if (LOAD(real_pause) == NULL || LOAD(real_multi_init) == NULL) {
    void* curl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (curl != NULL) {
      STORE(real_multi_init, (multi_init_fn)dlsym(curl, "curl_multi_init"));
      STORE(real_pause, (pause_fn)dlsym(curl, "curl_easy_pause"));
      /* The reference is kept: libcurl stays loaded as long as the extension anyway. */
    }
  }
#ifdef FAIL_NTH_ALLOC_SANITIZER
  if (LOAD(real_new) == NULL) {
    STORE(real_new_array, (new_fn)dlsym(RTLD_NEXT, "_Znam"));
    STORE(real_new_aligned, (new_aligned_fn)dlsym(RTLD_NEXT, "_ZnwmSt11align_val_t"));
    STORE(real_new_array_aligned, (new_aligned_fn)dlsym(RTLD_NEXT, "_ZnamSt11align_val_t"));
    STORE(real_new, (new_fn)dlsym(RTLD_NEXT, "_Znwm"));
  }
#endif
}

/* A lookup inside a count would count its own allocations: bind comes before the first arm. */
FAIL_EXPORT int fail_nth_alloc_bind(void) {
  resolve();
  return LOAD(real_pause) != NULL && LOAD(real_multi_init) != NULL;
}

FAIL_EXPORT void fail_nth_alloc_persist(int on) { STORE(persist, on); }

FAIL_EXPORT void fail_nth_alloc_arm(int in_scope, long n, long count, const char* name) {
  STORE(scope, SCOPE_OFF);
  STORE(persisting, 0);
  resolve();
  STORE(counted, 0);
  STORE(elsewhere, 0);
  STORE(failed, 0);
  STORE(pauses, 0);
  STORE(target, n);
  /* "Every allocation from n on" comes as a huge count: saturate rather than wrap. */
  if (count < 1) count = 1;
  STORE(last, count - 1 > LONG_MAX - n ? LONG_MAX : n + (count - 1));
  size_t i = 0;
  for (; name != NULL && name[i] != '\0' && i + 1 < NAME_SIZE; ++i) target_name[i] = name[i];
  target_name[i] = '\0';
  counted_here = 0;
  armed_here = 1;
  STORE(scope, in_scope);
}

FAIL_EXPORT long fail_nth_alloc_disarm(long* failed_out) {
  int was = LOAD(scope);
  STORE(scope, SCOPE_OFF);
  STORE(persisting, 0);
  armed_here = 0;
  if (failed_out != NULL) *failed_out = LOAD(failed);
  return was == SCOPE_THREAD ? counted_here : LOAD(counted);
}

FAIL_EXPORT long fail_nth_alloc_counted_elsewhere(void) { return LOAD(elsewhere); }

FAIL_EXPORT long fail_nth_alloc_pauses(void) { return LOAD(pauses); }

FAIL_EXPORT void fail_nth_alloc_refuse_multi(int on) {
  resolve();
  STORE(refuse_multi, on);
}

FAIL_EXPORT long fail_nth_alloc_multi_refused(void) { return LOAD(multi_refused); }

/* Whether the calling thread bears the armed name. The system call, not libc's prctl: the
 * sanitizer intercepts prctl, and nothing of its runtime belongs inside an allocation. */
static int named_thread(void) {
  char name[NAME_SIZE] = {0};
  if (syscall(SYS_prctl, PR_GET_NAME, name, 0, 0, 0) != 0) return 0;
  for (size_t i = 0; i < NAME_SIZE; ++i) {
    if (name[i] != target_name[i]) return 0;
    if (name[i] == '\0') return 1;
  }
  return 1;
}

/* Counts one allocation; true when it is one to fail. */
static int this_one_fails(void) {
  long k;
  if (uncounted) return 0;
  if (LOAD(persisting)) {
    /* Not counted: the count says how far the operation got before its failure. */
    BUMP(failed);
    errno = ENOMEM;
    return 1;
  }
  switch (LOAD(scope)) {
    case SCOPE_THREAD:
      if (!armed_here) return 0;
      k = ++counted_here;
      break;
    case SCOPE_NAMED:
      if (!named_thread()) return 0;
      k = BUMP(counted);
      if (!armed_here) BUMP(elsewhere);
      break;
    case SCOPE_PAUSE:
      if (in_pause == 0) return 0;
      /* fall through */
    case SCOPE_PROCESS:
      k = BUMP(counted);
      if (!armed_here) BUMP(elsewhere);
      break;
    default:
      return 0;
  }
  if (k < LOAD(target) || k > LOAD(last)) return 0;
  if (LOAD(persist)) STORE(persisting, 1);
  BUMP(failed);
  errno = ENOMEM;
  return 1;
}

FAIL_EXPORT int curl_easy_pause(void* easy, int bitmask) {
  pause_fn f = LOAD(real_pause);
  if (f == NULL) {
    resolve();
    f = LOAD(real_pause);
  }
  BUMP(pauses);
  ++in_pause;
  int rc = f(easy, bitmask);
  --in_pause;
  return rc;
}

FAIL_EXPORT void* curl_multi_init(void) {
  if (LOAD(refuse_multi)) {
    BUMP(multi_refused);
    return NULL;
  }
  multi_init_fn f = LOAD(real_multi_init);
  if (f == NULL) {
    resolve();
    f = LOAD(real_multi_init);
  }
  return f();
}

FAIL_EXPORT void* malloc(size_t size) { return this_one_fails() ? NULL : REAL(malloc)(size); }

FAIL_EXPORT void* calloc(size_t count, size_t size) {
  return this_one_fails() ? NULL : REAL(calloc)(count, size);
}

FAIL_EXPORT void* realloc(void* ptr, size_t size) {
  /* realloc(p, 0) frees: a release is never failed, nor counted. */
  if (ptr != NULL && size == 0) return REAL(realloc)(ptr, size);
  return this_one_fails() ? NULL : REAL(realloc)(ptr, size);
}

FAIL_EXPORT void* reallocarray(void* ptr, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(ptr, total);
}

FAIL_EXPORT void* memalign(size_t alignment, size_t size) {
  return this_one_fails() ? NULL : REAL(memalign)(alignment, size);
}

/* libstdc++'s aligned operator new comes here, and with it Asio's recycled handler memory. In
 * glibc 2.36 aligned_alloc is memalign, odd alignments and all, and so it stays here. */
FAIL_EXPORT void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

FAIL_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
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

FAIL_EXPORT void* valloc(size_t size) { return this_one_fails() ? NULL : REAL(valloc)(size); }

FAIL_EXPORT void* pvalloc(size_t size) { return this_one_fails() ? NULL : REAL(pvalloc)(size); }

#ifdef FAIL_NTH_ALLOC_SANITIZER
/* The sanitizer starts each thread by asking glibc for the thread's stack, and glibc allocates for
 * the answer: a failure there stops the sanitizer itself ("CHECK failed ... pthread_getattr_np"),
 * before any code of the thread has run. That is the runtime's own end, as glibc's for a thread's
 * storage is without it, and no allocation of welko's: never counted. */
FAIL_EXPORT int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
  /* Looked up here, not in resolve(): the sanitizer asks for the main thread's stack while it
   * starts, before anything else of the process has run. */
  getattr_fn f = LOAD(real_getattr);
  if (f == NULL) {
    f = (getattr_fn)dlsym(RTLD_NEXT, "pthread_getattr_np");
    STORE(real_getattr, f);
  }
  ++uncounted;
  int rc = f(thread, attr);
  --uncounted;
  return rc;
}

/* The sanitizer intercepts strdup and strndup with its own allocator inside; glibc's would have
 * come through malloc above. libcurl copies its option strings with strdup. */
FAIL_EXPORT char* strdup(const char* s) { return this_one_fails() ? NULL : REAL(strdup)(s); }

FAIL_EXPORT char* strndup(const char* s, size_t n) {
  return this_one_fails() ? NULL : REAL(strndup)(s, n);
}

/* The sanitizer's operator new allocates without malloc: the family is interposed here, the
 * throwing forms failing as libstdc++'s would, the nothrow forms through them. Deletes are the
 * sanitizer's own. */
static void* forward_new(new_fn* slot, size_t size) {
  if (this_one_fails()) throw std::bad_alloc();
  new_fn f = LOAD(*slot);
  if (f == NULL) {
    resolve();
    f = LOAD(*slot);
  }
  return f(size);
}

static void* forward_new_aligned(new_aligned_fn* slot, size_t size, size_t alignment) {
  if (this_one_fails()) throw std::bad_alloc();
  new_aligned_fn f = LOAD(*slot);
  if (f == NULL) {
    resolve();
    f = LOAD(*slot);
  }
  return f(size, alignment);
}

__attribute__((visibility("default"))) void* operator new(size_t size) {
  return forward_new(&real_new, size);
}
__attribute__((visibility("default"))) void* operator new[](size_t size) {
  return forward_new(&real_new_array, size);
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t a) {
  return forward_new_aligned(&real_new_aligned, size, static_cast<size_t>(a));
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t a) {
  return forward_new_aligned(&real_new_array_aligned, size, static_cast<size_t>(a));
}
__attribute__((visibility("default"))) void* operator new(size_t size,
                                                          const std::nothrow_t&) noexcept {
  try {
    return forward_new(&real_new, size);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((visibility("default"))) void* operator new[](size_t size,
                                                            const std::nothrow_t&) noexcept {
  try {
    return forward_new(&real_new_array, size);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t a,
                                                          const std::nothrow_t&) noexcept {
  try {
    return forward_new_aligned(&real_new_aligned, size, static_cast<size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t a,
                                                            const std::nothrow_t&) noexcept {
  try {
    return forward_new_aligned(&real_new_array_aligned, size, static_cast<size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
#endif
