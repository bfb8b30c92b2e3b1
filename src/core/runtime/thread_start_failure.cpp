/*
 * Formats the message of a failed thread start with snprintf into the object's own 200-byte
 * buffer, so long text is cut off and nothing is allocated.
 */
#include "core/runtime/thread_start_failure.hpp"

#include <cstdio>

namespace welko::core {

ThreadStartFailure::ThreadStartFailure(const char* thread, const char* detail,
                                       bool no_memory) noexcept {
  std::snprintf(text_, sizeof text_, "%s: %s could not start (%s)",
                no_memory ? "out of memory" : "out of memory, or the limit on threads reached",
                thread, detail);
}

}  // namespace welko::core
