#include "core/runtime/heap_trim.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "core/runtime/fork_guard.hpp"
#include "core/runtime/thread_start.hpp"

namespace welko::core {

bool host_sets_malloc_settings(const char* const* environ_list) {
  if (environ_list == nullptr) return false;
  for (const char* const* e = environ_list; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("MALLOC_")) return true;
    if (entry.starts_with("GLIBC_TUNABLES=") &&
        entry.find("glibc.malloc.") != std::string_view::npos)
      return true;
  }
  return false;
}

#if defined(__GLIBC__)

namespace {

using Clock = std::chrono::steady_clock;

// glibc's own starting values (DEFAULT_MMAP_THRESHOLD_MIN and DEFAULT_TRIM_THRESHOLD).
constexpr int kGlibcMmapThreshold = 128 * 1024;
constexpr int kGlibcTrimThreshold = 128 * 1024;
// Where glibc's dynamic rule ends: DEFAULT_MMAP_THRESHOLD_MAX on 64-bit, and twice that.
constexpr int kLargeMmapThreshold = 32 * 1024 * 1024;
constexpr int kLargeTrimThreshold = 64 * 1024 * 1024;

// Read as the library is loaded (see host_sets_malloc_settings).
const bool g_host_owns_heap = host_sets_malloc_settings(environ);

// Whether the thresholds may be raised in this process: set before they are raised and cleared
// after they are restored, so a child forked in between restores them once too often at worst.
constinit std::atomic<bool> g_raised{false};

void raise_thresholds() {
  g_raised.store(true);
  mallopt(M_MMAP_THRESHOLD, kLargeMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kLargeTrimThreshold);
}

void restore_thresholds() {
  mallopt(M_MMAP_THRESHOLD, kGlibcMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kGlibcTrimThreshold);
  g_raised.store(false);
}

// Runs in a forked child before it returns from fork(). The child has no timer yet (its
// QuietTimer is built on its first call), so raised thresholds would stay raised there for good.
void restore_in_child() {
  if (g_raised.load(std::memory_order_relaxed)) restore_thresholds();
}

// Whether restore_in_child is registered with pthread_atfork in this process image.
constinit std::atomic<bool> g_child_handler_in{false};

// One per fork generation, leaked on purpose (see ForkLocal): the parent's may be locked by its
// thread, which a child does not have.
struct QuietTimer {
  std::mutex mu;
  std::condition_variable wake;
  bool pending = false;     // guarded by mu: the thresholds are raised and the period runs
  Clock::time_point end{};  // guarded by mu: when the quiet period ends
};

// The timing thread: waits for a period to start, then until its end (which later calls move),
// then restores the thresholds and trims the heap.
void run_quiet_timer(QuietTimer* t) {
  std::unique_lock lock(t->mu);
  for (;;) {
    t->wake.wait(lock, [t] { return t->pending; });
    for (Clock::time_point end = t->end; Clock::now() < end; end = t->end)
      t->wake.wait_until(lock, end);
    restore_thresholds();
    t->pending = false;
    // Not under the lock: a trim of a large heap takes a while, and a new large reply must not
    // wait for it to raise the thresholds again (the trim then only gives back its free pages).
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

// Restores the calling thread's signal mask when it goes, however the scope is left.
class SignalMaskRestore {
 public:
  explicit SignalMaskRestore(const sigset_t& old) : old_(old) {}
  ~SignalMaskRestore() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalMaskRestore(const SignalMaskRestore&) = delete;
  SignalMaskRestore& operator=(const SignalMaskRestore&) = delete;

 private:
  sigset_t old_;
};

// Throws when the timer cannot start (std::bad_alloc, ThreadStartFailure included, or
// std::system_error for the thread), leaving nothing behind: no timer, no thread, the caller's
// signal mask as it was. The thread is the last step, so that once it runs nothing here can fail
// any more.
QuietTimer* start_quiet_timer() {
  // Once per process image (a forked child inherits the handler), and before any threshold is
  // raised: without it a child forked in a quiet period would keep them raised. No std::call_once:
  // a failed registration (it allocates) must be tried again by a later call, and ForkLocal lets
  // one thread at a time build, so a plain flag suffices. A fork while the flag is being set
  // leaves the child at worst registering once more, which restores twice, harmlessly.
  if (!g_child_handler_in.load(std::memory_order_acquire)) {
    if (pthread_atfork(nullptr, nullptr, &restore_in_child) != 0) throw std::bad_alloc();
    g_child_handler_in.store(true, std::memory_order_release);
  }
  auto t = std::make_unique<QuietTimer>();
  // The thread inherits this mask: every signal blocked, so none is delivered to it.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const SignalMaskRestore restore(old);
  start_thread("the heap-trim timer", [p = t.get()] { run_quiet_timer(p); }).detach();
  return t.release();
}

constinit ForkLocal<QuietTimer*> g_timer;

}  // namespace

void prepare_heap_for_large_replies() noexcept {
  if (g_host_owns_heap) return;
  // Everything that can fail comes before the thresholds are raised: the timer that restores
  // them must exist first, or they would stay raised for good. A timer that cannot start (no
  // memory for it or its slot, no thread) leaves the heap as glibc has it, and the next large
  // reply tries again (ForkLocal builds anew after a failed build): a shortage of the moment does
  // not turn the tuning off for the rest of the process. Nothing of it reaches the caller, which
  // may hold a reply it has just taken.
  QuietTimer* t = nullptr;
  try {
    t = g_timer.get(&start_quiet_timer);
  } catch (...) {
    return;
  }
  const Clock::time_point end = Clock::now() + kHeapQuietPeriod;
  // Locking a std::mutex fails only for a misused one (EINVAL, EDEADLK): a bug, which noexcept
  // turns into a stop rather than raised thresholds with no timer armed.
  std::lock_guard g(t->mu);
  t->end = end;
  if (t->pending) return;
  // Raised and armed under one lock, so the timer cannot restore between the two.
  raise_thresholds();
  t->pending = true;
  t->wake.notify_one();
}

#else

void prepare_heap_for_large_replies() noexcept {}

#endif

}  // namespace welko::core
