#pragma once
// Giving the C library's heap back to the system once large replies stop coming.
//
// A large result (a reply of megabytes) leaves freed blocks in glibc's heap. Kept there, the next
// large reply reuses their pages instead of faulting fresh ones in (python/spliced_str.hpp), but
// while nothing uses them they stay resident: up to glibc's trim threshold at the heap's top (at
// most 64 MiB) and whatever lies free between live blocks. note_large_heap_use() marks such a use;
// once kHeapQuietPeriod has passed without another, a task on the runtime pool trims the heap
// (malloc_trim(0): every free page of every arena is given back). A thread's end changes nothing
// here: the heap is the process's.
//
// Threads: safe from any thread. Costs a clock read and two atomic operations when a trim is
// already pending; otherwise it also starts a timer on the runtime pool. Fork: a child arms its
// own timer on its first use.

#include <chrono>

namespace welko::core {

inline constexpr std::chrono::milliseconds kHeapQuietPeriod{2000};

void note_large_heap_use();

}  // namespace welko::core
