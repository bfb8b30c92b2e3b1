#pragma once
// The error of one of welko's own threads that could not start (see thread_start.hpp). A header of
// its own, so that what handles memory that ran out (out_of_memory.hpp, the binding's entry
// points) can name it without pulling in the thread machinery.

#include <new>

namespace welko::core {

// A std::bad_alloc, so that whatever handles memory that ran out handles it.
class ThreadStartFailure : public std::bad_alloc {
 public:
  // "out of memory, or the limit on threads reached: <thread> could not start (<detail>)", or,
  // with no_memory, "out of memory: <thread> could not start (<detail>)". Allocates nothing.
  ThreadStartFailure(const char* thread, const char* detail, bool no_memory = false) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[200];
};

}  // namespace welko::core
