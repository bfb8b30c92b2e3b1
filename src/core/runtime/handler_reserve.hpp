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
// std::aligned_alloc (boost/asio/detail/memory.hpp, aligned_new). welko defines aligned_alloc
// for its own code only (hidden visibility: the host's and other libraries' calls still reach the
// C library's): it asks the C library (memalign) and, on a refusal, hands out one of the reserve's
// blocks instead. A block is an ordinary allocation of the C library, so whoever frees it (Asio's
// aligned_delete, std::free) gives it back to the C library, and the reserve is topped up again by
// replenish_handler_reserve at the start of the next call, once memory is back.
//
// Traps: the blocks serve allocations of at most kHandlerReserveBlockSize bytes (every handler,
// operation and posted function; not a coroutine frame of any size, whose failure is an ordinary
// failure of the call that makes it). While memory stays short, every refused handler allocation
// draws on the reserve, teardowns or not (a post that hands a failure on is as good as one that
// unwinds a coroutine), but the last kHandlerReserveForUnwinding blocks go only to allocations made
// while an exception unwinds the stack: a post that failed there, destroying the handler it
// carried, would post that handler's unwinding from inside the unwinding, where a second
// std::bad_alloc ends the process. The reserve is shared by every thread; a failure that tears
// down more handlers at once than it holds can still exhaust it, and then Asio's post throws as
// before. Nothing else of welko allocates through aligned_alloc.
//
// Costs: kHandlerReserveBlocks blocks of kHandlerReserveBlockSize bytes (16 KiB), made at the
// first call; one relaxed atomic load per call while the reserve is full. Kept small: under an
// address-space limit every kilobyte of the process counts (twice the size moved the point at
// which a call after a live session fails for memory by one step of the tests' 8 MB grid). The
// unwinding post needs two blocks, each well under a block's size.

#include <cstddef>

namespace welko::core {

inline constexpr std::size_t kHandlerReserveBlocks = 64;
inline constexpr std::size_t kHandlerReserveForUnwinding = 16;
inline constexpr std::size_t kHandlerReserveBlockSize = 256;
inline constexpr std::size_t kHandlerReserveAlign = 64;

// Fills the reserve's empty slots, as far as memory allows (a refusal leaves the rest for the
// next call). Cheap when the reserve is full. Never throws, never waits; any thread.
void replenish_handler_reserve() noexcept;

// How many of the reserve's blocks are in it now, and how many were handed out since the process
// started (for tests and diagnostics). Any thread.
std::size_t handler_reserve_available() noexcept;
std::size_t handler_reserve_drawn() noexcept;

}  // namespace welko::core
