#pragma once
// Mapping a large buffer's pages before it is filled, and asking for huge pages for it.

#include <cstddef>
#include <string>

namespace welko::core {

// Reserves room for `bytes` in `out` and, for a large reservation, asks the kernel to map its
// pages writable in one call. Filling a fresh multi-megabyte buffer otherwise takes one page fault
// per 4 KiB page, which measured about half the time of writing a large result text. The contents
// are untouched; where the kernel lacks the request the pages fault in as they are written.
void reserve_prefaulted(std::string& out, std::size_t bytes);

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

// Makes room for `size` bytes in `s`, as reserve() does; a block of kOwnMappingBytes or more is
// made empty, given huge pages (advise_huge_pages) and only then filled with what `s` holds, so
// that no page of it is faulted in small first. For buffers that may grow to megabytes.
void reserve_large(std::string& s, std::size_t size);

}  // namespace welko::core
