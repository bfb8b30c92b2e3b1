#pragma once
// Large replies and the C library's heap: its pages kept from one large reply to the next, and
// given back to the system once such replies stop coming.
//
// A large reply (megabytes) allocates and frees blocks of its size several times: the body, the
// result's text, the str. glibc serves a block of 128 KiB and more from a fresh mapping until
// one such mapping has been freed, then raises its thresholds to that block's size (the mapping
// threshold, at most 32 MiB, and the trim threshold, twice that): where they land depends on the
// sizes freed so far, and a heap top past the trim threshold is given back at a free and faulted
// in again by the next reply (measured: 20 ms against 9 ms for generate_text_as_openai of a 5 MB
// reply, and a process landing in one mode or the other). prepare_heap_for_large_replies() sets
// both once to where glibc's own rule ends (mapping threshold 32 MiB, trim threshold 64 MiB), so
// that from the first large reply on, blocks under 32 MiB come from the heap and the pages a
// reply frees serve the next one. A process that never sees a large reply keeps glibc's defaults.
//
// While nothing uses them, those pages stay resident: up to the trim threshold at the heap's top
// (64 MiB) and whatever lies free between live blocks. note_large_heap_use() marks a large
// reply; once kHeapQuietPeriod has passed without another, a task on the runtime pool trims the
// heap (malloc_trim(0): every free page of every arena is given back). A thread's end changes
// nothing here: the heap is the process's.
//
// Threads: safe from any thread. Costs a clock read and two atomic operations when a trim is
// already pending; otherwise it also starts a timer on the runtime pool. Fork: a child arms its
// own timer on its first use.

#include <chrono>
#include <cstddef>

namespace welko::core {

inline constexpr std::chrono::milliseconds kHeapQuietPeriod{2000};

// A reply from this size on is large.
inline constexpr std::size_t kLargeReplyBytes = std::size_t{1} << 20;

// Sets the heap's thresholds, once per process (see above). Safe from any thread.
void prepare_heap_for_large_replies();

// A large reply was handled: prepares the heap if not done yet, and (re)starts the quiet period.
void note_large_heap_use();

}  // namespace welko::core
