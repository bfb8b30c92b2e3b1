#pragma once
// Large replies and the C library's heap: its pages kept from one large reply to the next while
// such replies keep coming, and the heap handed back as glibc sets it up once they stop.
//
// A large reply (megabytes) allocates and frees blocks of its size several times: the body, the
// result's text, the str. glibc serves a block of 128 KiB and more from a fresh mapping until
// one such mapping has been freed, then raises its thresholds to that block's size (the mapping
// threshold, at most 32 MiB, and the trim threshold, twice that): where they land depends on the
// sizes freed so far, and a heap top past the trim threshold is given back at a free and faulted
// in again by the next reply (measured: 20 ms against 9 ms for generate_text_as_openai of a 5 MB
// reply, and a process landing in one mode or the other). prepare_heap_for_large_replies() sets
// both to where glibc's own rule ends (mapping threshold 32 MiB, trim threshold 64 MiB), so that
// blocks under 32 MiB come from the heap and the pages a reply frees serve the next one.
//
// The settings are the host process's, so they are raised only for a while, and never over the
// host's own: each call (re)starts a quiet period of kHeapQuietPeriod, and when it ends without
// another call both thresholds go back to glibc's defaults (128 KiB each) and the heap is trimmed
// (malloc_trim(0): every free page of every arena is given back). A block the caller frees later
// then goes back to the system as it would without welko, except that glibc's dynamic raising of
// the mapping threshold stays off for the rest of the process (any mallopt of a threshold turns it
// off, and nothing turns it on again): a later block of 128 KiB or more that the heap's free space
// cannot hold gets a mapping of its own, as in a process that has not yet freed such a block
// (measured: a loop of 8 MiB malloc, fill and free takes 2.2-5.1 ms a block so, 0.3-0.6 ms with
// the dynamic threshold). Where the process started with any glibc malloc setting in its
// environment (host_sets_malloc_settings), nothing here touches the heap at all.
//
// The quiet period is timed by one small thread of its own, started on the first call of a
// process (not the runtime pool, which a program that only makes blocking calls never starts).
// It sleeps on a condition variable until the period's end, never polls, and has every signal
// blocked, so signals reach the host's threads. It is detached and never joined: a sleeping
// thread does not hold up the process's exit, and joining at interpreter exit could wait on a
// lock. Fork: its state lives in a ForkLocal, so a child never waits on the parent's lock or
// thread and starts its own on its first call; a child forked while the thresholds were raised
// gets glibc's defaults back at once (a pthread_atfork child handler: glibc resets its allocator's
// locks in the child before such handlers run, so mallopt is safe there).
//
// Threads: safe from any thread. A call costs a clock read and an uncontended lock, plus two
// mallopt calls when the thresholds are not raised yet; a reply of the size that calls it takes
// milliseconds.

#include <chrono>
#include <cstddef>

namespace welko::core {

inline constexpr std::chrono::milliseconds kHeapQuietPeriod{2000};

// A reply (or the part of a stream read so far) from this size on is large.
inline constexpr std::size_t kLargeReplyBytes = std::size_t{1} << 20;

// A large reply is coming, is being read or was just handled: raises the heap's thresholds if
// they are not raised yet and (re)starts the quiet period after which they go back to glibc's
// defaults and the heap is trimmed (see above). Does nothing where the host set its own malloc
// settings or where the C library is not glibc. Never fails and never throws: an optional tuning,
// called by code that holds a reply. When the timer cannot start (no memory for it, no thread),
// the heap is left as glibc has it and a later call tries again; once the timer runs, a call
// allocates nothing. Never waits beyond a short lock; safe from any thread.
void prepare_heap_for_large_replies() noexcept;

// Whether `environ_list` (an environ-style list ending in a null pointer) holds a glibc malloc
// setting: a variable whose name starts with MALLOC_ (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_, MALLOC_TOP_PAD_, MALLOC_ARENA_MAX...), or GLIBC_TUNABLES naming a
// glibc.malloc. tunable. The process's own environment is read once, as the library is loaded:
// glibc reads these as the process starts, and a later change of the environment changes nothing
// in the heap. Pure.
bool host_sets_malloc_settings(const char* const* environ_list);

}  // namespace welko::core
