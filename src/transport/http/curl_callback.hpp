#pragma once
// The boundary of every callback the curl engines hand to libcurl (header, write, pre-request,
// TLS context, socket, timer, close-socket, share lock).
//
// libcurl is C: a C++ exception that unwinds through its frames leaves the multi handle in the
// middle of a state change (a transfer half moved between states, its "inside a callback" mark set
// for good) and the engine that owns it unusable: the thread's next call on it hangs. So no
// exception may leave a callback. In practice the one that can come is std::bad_alloc, from a
// reply larger than the memory the process has left (a limit on its address space, strict
// overcommit). guarded() catches it at the boundary and hands libcurl the callback's own failure
// value instead, chosen so that libcurl fails the one transfer the callback serves and nothing
// else; the transfer is marked (Transfer::callback_failed) so that its error says memory ran out.
//
// Threads: whatever thread libcurl calls on; `failed` must not throw.

#include "core/core_error.hpp"
#include "core/out_of_memory.hpp"

namespace welko::transport::curl {

// Runs `body`; returns what it returns, or `failed()` when it throws.
template <class Body, class Failed>
auto guarded(Body&& body, Failed&& failed) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return failed();
  }
}

// The texts and the error of a transfer that memory ran out for, inside a callback or anywhere
// else in the engine (core/out_of_memory.hpp: not retryable, and never throws).
using core::kRequestOutOfMemoryText;
using core::kResponseOutOfMemoryText;
using core::out_of_memory_error;

// The error text of a transfer that libcurl failed with CURLE_OUT_OF_MEMORY before the response
// head was in: libcurl says the same, with no text, for a header line over its 100 KB cap.
inline constexpr const char* kHeadOutOfMemoryText =
    "out of memory, or a response header line over libcurl's 100 KB limit: the response could not "
    "be received";

}  // namespace welko::transport::curl
