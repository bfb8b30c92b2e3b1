#include "core/runtime/heap_trim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace welko::core {
namespace {

// Any glibc malloc variable, or a GLIBC_TUNABLES that names a malloc tunable, is the host's own
// setting; names that only resemble one, and other tunables, are not.
TEST(HostSetsMallocSettings, ReadsGlibcsNames) {
  struct Case {
    std::vector<const char*> env;
    bool host_sets;
  };
  static const Case kCases[] = {
      {{}, false},
      {{"PATH=/usr/bin", "HOME=/root", "PYTHONMALLOC=malloc"}, false},
      {{"PATH=/usr/bin", "MALLOC_MMAP_THRESHOLD_=131072"}, true},
      {{"MALLOC_TRIM_THRESHOLD_=0"}, true},
      {{"MALLOC_TOP_PAD_=0"}, true},
      {{"MALLOC_MMAP_MAX_=0"}, true},
      {{"MALLOC_ARENA_MAX=2"}, true},
      {{"MALLOC_CHECK_="}, true},
      {{"GLIBC_TUNABLES=glibc.malloc.trim_threshold=131072"}, true},
      {{"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096:glibc.malloc.arena_max=1"}, true},
      {{"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096"}, false},
      {{"GLIBC_TUNABLES="}, false},
      {{"MY_MALLOC_ARENA_MAX=2", "XGLIBC_TUNABLES=glibc.malloc.arena_max=1"}, false},
      {{"NOTE=MALLOC_ARENA_MAX=2"}, false},
  };
  for (const Case& c : kCases) {
    std::vector<const char*> env = c.env;
    SCOPED_TRACE(env.empty() ? "(empty)" : env.back());
    env.push_back(nullptr);
    EXPECT_EQ(host_sets_malloc_settings(env.data()), c.host_sets);
  }
  EXPECT_FALSE(host_sets_malloc_settings(nullptr));
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Runs `body` in a forked child and yields its exit code; -1 when it died (an uncaught exception
// ends it with SIGABRT). The child leaves by _exit: the parent's destructors are not its own.
int run_forked(int (*body)()) {
  const pid_t pid = fork();
  if (pid == -1) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a block of 24 MiB gets a mapping of its own: yes under glibc's mapping threshold
// (128 KiB), no once the tuning has raised it (32 MiB). Asked while the heap has no free piece
// that could serve the block instead (HeapExhaustion holds them all).
bool block_gets_own_mapping() {
  const std::size_t before = mallinfo2().hblks;
  void* p = std::malloc(std::size_t{24} << 20);
  // Kept in sight of the compiler, which would otherwise drop the unused allocation.
  asm volatile("" : : "r"(p) : "memory");
  const bool own = mallinfo2().hblks > before;
  std::free(p);
  return own;
}

// Takes every byte the heap can still give, with the address space capped where it stands, so
// that the next allocation of any size fails. Allocates nothing of its own: the blocks taken are
// chained through themselves.
class HeapExhaustion {
 public:
  bool take() {
    if (getrlimit(RLIMIT_AS, &old_) != 0) return false;
    const int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return false;
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    rlimit capped = old_;
    capped.rlim_cur = std::strtoull(text, nullptr, 10) * static_cast<rlim_t>(getpagesize());
    if (setrlimit(RLIMIT_AS, &capped) != 0) return false;
    // Large pieces first, so the small ones only mop up what is left between them.
    for (std::size_t size = 64 * 1024; size >= sizeof(void*); size /= 4) {
      while (void* p = std::malloc(size)) {
        *static_cast<void**>(p) = taken_;
        taken_ = p;
      }
    }
    void* probe = std::malloc(1);
    std::free(probe);
    return probe == nullptr;
  }
  // New memory can be had again; the heap's old free pieces stay taken.
  void lift_cap() { setrlimit(RLIMIT_AS, &old_); }

 private:
  rlimit old_{};
  void* taken_ = nullptr;
};

// Fault guarded: the tuning's first call in a process makes its timer (the slot that holds it,
// the timer, its thread); with no memory left, the std::bad_alloc escaped into the caller, which
// held a reply it had just taken (a body chunk, a finished result) and lost it. The call must
// return as if the tuning were off, and leave the thresholds where they were. Each forked child
// is a new fork generation, which has no timer yet.
TEST(PrepareHeapForLargeReplies, WithNoMemoryLeftReturnsAndLeavesTheHeapAsItWas) {
  if (host_sets_malloc_settings(environ)) GTEST_SKIP() << "the environment sets glibc malloc";
  const int code = run_forked([] {
    // A known start: glibc's mapping threshold, its dynamic raising off.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    HeapExhaustion heap;
    if (!heap.take()) return 10;
    prepare_heap_for_large_replies();
    heap.lift_cap();
    if (!block_gets_own_mapping()) return 1;
    // The probe tells the two settings apart.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    return block_gets_own_mapping() ? 11 : 0;
  });
  // -1: the call threw (the child died of it); 1: the thresholds were raised with no timer to
  // restore them; 10 and up: the set-up failed.
  EXPECT_EQ(code, 0);
}

#endif

}  // namespace
}  // namespace welko::core
