#pragma once
// Mapping a large buffer's pages before it is filled.

#include <cstddef>
#include <string>

namespace welko::core {

// Reserves room for `bytes` in `out` and, for a large reservation, asks the kernel to map its
// pages writable in one call. Filling a fresh multi-megabyte buffer otherwise takes one page fault
// per 4 KiB page, which measured about half the time of writing a large result text. The contents
// are untouched; where the kernel lacks the request the pages fault in as they are written.
void reserve_prefaulted(std::string& out, std::size_t bytes);

}  // namespace welko::core
