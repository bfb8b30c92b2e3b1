#pragma once
// join_all: runs a set of tasks at once on the awaiting coroutine's executor and resumes that
// coroutine once every one of them has finished.
//
// Why not Boost's ranged experimental::parallel_group with wait_for_all: in Boost 1.81 its
// completion builds the result vectors when the last operation finishes, and runs inside the
// system executor, which calls std::terminate when that allocation throws. A host process must not
// end because memory ran out at the moment the last reference answered.
//
// Memory: what the join needs is taken before the first task starts (its shared state, one
// cancellation signal per task, the awaiting operation); a task that finishes, and the resumption
// of the awaiting coroutine by the last one, allocate nothing. A task that cannot be started (no
// memory for its coroutine thread) does not run: its failure is that exception, and the join waits
// for the tasks that did start. Nothing started is ever left running behind a join that returned
// or threw: the tasks may point into the awaiting coroutine's frame.
//
// Cancellation: a cancellation of the awaiting coroutine (a terminal one, as the coroutine's
// cancellation state lets through) is passed on to every task still running, and the join still
// waits for all of them. Already cancelled when called: throws operation_aborted as any co_await
// would, before anything starts.
//
// Threads: the tasks run on the awaiting coroutine's executor, which must run one handler at a
// time (an io_context run by one thread, or a strand), as every executor welko runs calls on
// does. A cancellation of the joiner is passed on to the tasks on the thread that emits it, which
// Asio already requires to be that executor's; on an executor that runs handlers on several
// threads at once, it would race with the tasks' own use of their cancellation slots. Rejected: a
// strand of the join's own with a posted emission, which would allocate on the cancellation path.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <span>

namespace welko::core {

// Runs every task in `tasks` at once (each is moved from) and returns when all have finished.
// `failures` has one entry per task (same size, asserted): null when task i returned, else the
// exception that ended it or kept it from starting. Both spans must outlive the join. Throws
// std::bad_alloc, or operation_aborted as above, only before any task has started.
boost::asio::awaitable<void> join_all(std::span<boost::asio::awaitable<void>> tasks,
                                      std::span<std::exception_ptr> failures);

}  // namespace welko::core
