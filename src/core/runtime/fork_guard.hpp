#pragma once
// Fork safety for process-wide objects that own threads or sockets.
//
// After fork() only the forking thread exists in the child: a thread pool or a transport thread
// that the parent started is gone, yet a plain `static` still points at it, and work handed to it
// waits forever. Objects of this kind live in a ForkLocal instead: a forked child counts a new
// fork generation, and the first use in that generation builds a fresh object. The parent's
// object is leaked in the child, never destroyed: its mutexes may be held by threads that no
// longer exist and its sockets are the parent's, so touching it could hang or disturb the parent.
// The parent itself is not affected by a fork in any way.
//
// Only a child handler is registered (pthread_atfork, once, by the first ForkLocal built): it
// bumps one counter, runs the hooks added below and takes no lock, so fork() never waits on welko.

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace welko::core {

namespace fork_detail {
extern std::atomic<std::uint64_t> g_fork_generation;
}  // namespace fork_detail

// How many forks lie between the first process that loaded welko and this one (0 there, 1 in a
// child, 2 in a grandchild...). Counted only once install_fork_handlers() has run. Lock-free;
// callable from any thread.
inline std::uint64_t fork_generation() {
  // Relaxed is enough: the counter only changes in a child while it has a single thread, and any
  // thread it starts later sees the new value through the thread's creation.
  return fork_detail::g_fork_generation.load(std::memory_order_relaxed);
}

// Registers the child handler with pthread_atfork, once per process image (a child inherits the
// registration). Thread-safe, cheap after the first call; never fails in practice (a failed
// registration, which takes an out-of-memory condition, leaves forks uncounted).
void install_fork_handlers();

// Adds `hook` to what the child handler runs right after fork(), in the order added, after the
// generation is counted. A hook runs while the child has one thread and must be
// async-signal-safe: atomics and system calls such as close(), no lock, no allocation. Meant for
// releasing what the child must not keep of the parent (e.g. its copies of the parent's sockets).
// Add each hook once per process image: a child inherits the list. False when the list is full
// (kMaxForkChildHooks). Installs the handler. Thread-safe.
inline constexpr int kMaxForkChildHooks = 8;
bool add_fork_child_hook(void (*hook)());

// A process-wide value built on first use in each fork generation. `get(make)` yields the value of
// the current generation, calling `make()` (on the calling thread) to build it when there is none
// yet; concurrent first callers of one generation wait (yielding) for the one that builds, so
// `make` runs once per generation. `make` must not call get() on the same ForkLocal. Values are
// never destroyed: a replaced one is leaked on purpose (see above). A ForkLocal is constant-
// initialised and trivially destructible, so a `static constinit` one needs no guard and is never
// torn down at exit. Fast path: one acquire load and one compare. `make` should not throw; if it
// does, the exception reaches the caller and a later call builds again. Thread-safe.
template <class T>
class ForkLocal {
 public:
  constexpr ForkLocal() = default;
  ForkLocal(const ForkLocal&) = delete;
  ForkLocal& operator=(const ForkLocal&) = delete;

  template <class Make>
  T& get(Make&& make) {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s != nullptr && s->generation == fork_generation()) [[likely]]
      return s->value;
    return get_slow(std::forward<Make>(make));
  }

 private:
  struct Slot {
    std::uint64_t generation;
    T value;
  };

  template <class Make>
  T& get_slow(Make&& make) {
    // The handlers go in before the first value exists, so no value can miss a fork.
    install_fork_handlers();
    const std::uint64_t gen = fork_generation();
    // The builder marks its generation (plus one, so 0 means none). A claim is not a mutex: a
    // claim left by a parent's thread that was building at the fork belongs to an older
    // generation, and the child simply claims anew instead of waiting on a thread that is gone.
    for (;;) {
      Slot* s = slot_.load(std::memory_order_acquire);
      if (s != nullptr && s->generation == gen) return s->value;
      std::uint64_t claim = claim_.load(std::memory_order_acquire);
      if (claim != gen + 1 && claim_.compare_exchange_strong(claim, gen + 1)) {
        s = slot_.load(std::memory_order_acquire);
        if (s != nullptr && s->generation == gen) return s->value;
        Slot* fresh = nullptr;
        try {
          fresh = new Slot{gen, std::forward<Make>(make)()};
        } catch (...) {
          claim_.store(0, std::memory_order_release);  // let a later call try again
          throw;
        }
        slot_.store(fresh, std::memory_order_release);  // an older slot is leaked on purpose
        return fresh->value;
      }
      // Another thread of this generation builds; building is rare and short (a thread start).
      std::this_thread::yield();
    }
  }

  std::atomic<Slot*> slot_{nullptr};
  std::atomic<std::uint64_t> claim_{0};
};

// A read-write lock that a forked child never finds held.
//
// A std::mutex or std::shared_mutex held by another thread at fork() stays held in the child for
// ever (the holder does not exist there), so the child's first use of it hangs. Taking such locks
// in a pthread_atfork prepare handler would cure that, but then fork() waits on welko's threads,
// and a reader-preferring std::shared_mutex can keep a waiting writer out for as long as readers
// keep overlapping. This lock instead keeps the fork generation of its holders in its lock word:
// in a child, a word of an older generation belongs to threads that are gone and counts as free.
// The data it guards is then as the vanished holder left it, so guard only state that a holder
// leaves consistent at every instant it could be interrupted (typically: swap a pointer, copy a
// shared_ptr, push into a vector that only tests read), or that a child replaces anyway.
//
// Waiters spin with std::this_thread::yield: hold it for a short section only (a few copies or a
// small allocation), never across a wait, a blocking call or a fork() (the forking thread must not
// hold it). Writer-preferring: once a writer waits, new readers wait for it. Meets Lockable and
// SharedLockable (std::unique_lock, std::shared_lock). Not recursive. Constant-initialised and
// trivially destructible, so a `constinit` one needs no guard and survives exit. Thread-safe.
class ForkSafeSharedMutex {
 public:
  constexpr ForkSafeSharedMutex() = default;
  ForkSafeSharedMutex(const ForkSafeSharedMutex&) = delete;
  ForkSafeSharedMutex& operator=(const ForkSafeSharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  // Word: the low 32 bits of the holders' fork generation above bit 32, the writer bit, then the
  // count of readers below it. 0 is free in generation 0.
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace welko::core
