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
// Blocks of kOwnMappingBytes and more are mappings of their own whatever the thresholds, faulted in
// afresh by each reply: advise_huge_pages() has the kernel fault them in 2 MiB at a time.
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

// The block size from which glibc always gives a block a mapping of its own (its largest mapping
// threshold), and which a large buffer's pages are asked to be huge pages from.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{32} << 20;

// Asks the kernel to back the pages of [p, p + n), widened to whole pages, with transparent huge
// pages where it can (the kernel's "madvise" mode; its "always" mode does so anyway). A fresh
// mapping's pages are otherwise faulted in and cleared 4 KiB at a time: measured on a 50 MB reply
// (its 50 MB body and 150 MB result), that was half the call's time. A hint: nothing changes
// where the kernel has no huge pages. Meant for a block of its own mapping, not yet written,
// given whole: a range that covers part of a mapping splits it in two, and glibc can then no
// longer resize that block in place. Safe from any thread; one system call.
void advise_huge_pages(const void* p, std::size_t n);

}  // namespace welko::core
