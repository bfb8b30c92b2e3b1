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

// The error text of a transfer that a callback failed (Transfer::callback_failed).
inline constexpr const char* kCallbackOutOfMemoryText =
    "out of memory: the response could not be received";

// The error of a request that memory ran out for before it went out.
inline constexpr const char* kRequestOutOfMemoryText =
    "out of memory: the request could not be prepared";

// The error text of a transfer that libcurl failed with CURLE_OUT_OF_MEMORY before the response
// head was in: libcurl says the same, with no text, for a header line over its 100 KB cap.
inline constexpr const char* kHeadOutOfMemoryText =
    "out of memory, or a response header line over libcurl's 100 KB limit: the response could not "
    "be received";

// The error of a transfer that memory ran out for, inside a callback or anywhere else in the
// engine: not retryable (the same request would most likely meet the same). Never throws: a path
// that runs because memory ran out may not be able to allocate the text either, and then a short
// one that lives inside the string itself (no allocation) stands in.
inline core::CoreError out_of_memory_error(const char* text = kCallbackOutOfMemoryText) noexcept {
  core::ApiCallInfo info;
  info.is_retryable = false;
  try {
    info.message = text;
  } catch (...) {
    info.message = "out of memory";  // short enough for the string's own buffer
  }
  return core::CoreError::api_call(std::move(info));
}

}  // namespace welko::transport::curl
