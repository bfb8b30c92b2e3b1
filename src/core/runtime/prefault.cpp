#include "core/runtime/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace welko::core {

namespace {

// Below this, faulting page by page costs too little to be worth a system call.
constexpr std::size_t kPrefaultBytes = std::size_t{1} << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL, which is harmless
#endif

}  // namespace

void reserve_prefaulted(std::string& out, std::size_t bytes) {
  out.reserve(bytes);
  if (out.capacity() < kPrefaultBytes) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages inside the free room only: the allocator's own words around the block, and the
  // bytes already in `out`, stay as they are.
  const auto room = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const auto first = (room + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(out.data()) + out.capacity()) & ~(page - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
}

}  // namespace welko::core
