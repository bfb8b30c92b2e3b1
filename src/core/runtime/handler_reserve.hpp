#pragma once
// The handler reserve: memory set aside for Asio's handler allocations, drawn on only when the
// system allocator refuses one.
//
// Why: destroying a handler that owns a suspended coroutine (an operation whose initiation threw,
// a completion that could not be posted, a context shut down with work queued) runs Asio's
// awaitable_thread destructor, which posts the unwinding of the coroutine's frames to their
// executor. That post allocates (the type-erased function and the scheduler's operation), and a
// std::bad_alloc out of a destructor ends the process. Under an address-space limit or strict
// overcommit, memory does not come back between the first failed allocation and the unwinding it
// causes, so the post must find memory that was set aside before. libstdc++'s emergency pool for
// exceptions is the model.
//
// How: Asio takes handler memory through its recycling allocator, whose misses call
// std::aligned_alloc (boost/asio/detail/memory.hpp, aligned_new), and so do its coroutine frames
// (boost/asio/impl/awaitable.hpp, the frame's operator new). welko defines aligned_alloc for its
// own code only (hidden visibility: the host's and other libraries' calls still reach the C
// library's): it asks the C library (memalign) and, on a refusal, hands out a block set aside
// before. A block is an ordinary allocation of the C library, so whoever frees it (Asio's
// aligned_delete, std::free) gives it back to the C library; the blocks are made again by
// replenish_handler_reserve at the start of a later call, once memory is back.
//
// Where the blocks are: each thread that makes calls has kThreadReserveBlocks of its own, made at
// its first call and topped up at the start of each. A refusal draws on the refusing thread's
// blocks first, then on the shared ones (kHandlerReserveBlocks, for every thread). The many
// handlers torn down when calls fail together are torn down on the threads that made the calls
// (a blocking call's context and a stream's driven context run on their caller's thread, and a
// stream is given up on its reader's): each failing call draws on its own thread's blocks, so the
// number of calls that can fail at once grows with the threads that make them instead of being
// capped by one fixed pool for the process. A thread's calls fail one after another; the blocks a
// teardown drew go back to the C library when it ends, and are made again at the thread's next
// call once memory is back. The runtime pool's thread has blocks of its own too, topped up at its
// start and after a task of its failed. The shared blocks serve welko's other threads (the
// transport thread, the recorder's), which are few and fixed, and a thread whose own blocks ran
// out, or that never made a call.
//
// Traps: blocks serve allocations of at most kHandlerReserveBlockSize bytes: every handler,
// operation and posted function, and a coroutine frame that small (a larger frame's failure is an
// ordinary failure of the call that makes it). While memory stays short, every refused handler
// allocation draws on the reserve, teardowns or not (a post that hands a failure on is as good as
// one that unwinds a coroutine), but the last kHandlerReserveForUnwinding shared blocks go only
// to allocations made while an exception unwinds the stack: a post that failed there, destroying
// the handler it carried, would post that handler's unwinding from inside the unwinding, where a
// second std::bad_alloc ends the process. (A thread's own blocks have no such keep: its teardown
// after a failure runs inside a `catch`, where std::uncaught_exceptions() is 0 and cannot tell it
// from any other allocation.) A thread that tears down more handlers at once than its own blocks
// and the shared ones hold can still exhaust them, and so can one whose streams fail one after
// another while memory never comes back (a drawn block is freed to the C library, not to the
// reserve: about 16 such streams on one thread); then Asio's post throws as before. Nothing else
// of welko allocates through aligned_alloc.
//
// Costs: the shared kHandlerReserveBlocks blocks of kHandlerReserveBlockSize bytes (16 KiB), made
// at the first call, and kThreadReserveBlocks blocks (2 KiB) for each thread that makes calls,
// freed when the thread ends; per call, the calling thread's count and one relaxed atomic load
// while both are full. Kept small: under an address-space limit every kilobyte of the process
// counts (twice the shared size moved the point at which a call after a live session fails for
// memory by one step of the tests' 8 MB grid). A failing stream's teardown draws about four
// blocks; the unwinding post needs two, each well under a block's size.

#include <cstddef>

namespace welko::core {

inline constexpr std::size_t kHandlerReserveBlocks = 64;
inline constexpr std::size_t kHandlerReserveForUnwinding = 16;
inline constexpr std::size_t kThreadReserveBlocks = 8;
inline constexpr std::size_t kHandlerReserveBlockSize = 256;
inline constexpr std::size_t kHandlerReserveAlign = 64;

// Fills the calling thread's own blocks (made at its first call) and the shared reserve's empty
// slots, as far as memory allows (a refusal leaves the rest for the next call). Cheap when both
// are full. Never throws, never waits; any thread, at the start of a call.
void replenish_handler_reserve() noexcept;

// How many of the shared reserve's blocks are in it now, how many of the calling thread's own
// (0 on a thread that never topped up), and how many blocks of either were handed out since the
// process started (for tests and diagnostics). Any thread.
std::size_t handler_reserve_available() noexcept;
std::size_t handler_reserve_available_here() noexcept;
std::size_t handler_reserve_drawn() noexcept;

}  // namespace welko::core
