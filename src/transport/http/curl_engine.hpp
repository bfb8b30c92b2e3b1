#pragma once
// The libcurl engines behind send_request (http_client.hpp).
//
// The transport thread: one libcurl multi handle driven by curl_multi_poll on a thread of its own,
// fed through a command queue that curl_multi_wakeup interrupts. Its easy handles are created,
// configured, driven and freed on that thread only; callers talk to it through commands and get
// their completions posted to their own executors. Between events the thread sleeps in
// curl_multi_poll; a command wakes it only when it sleeps (never a busy poll: an idle engine uses
// no CPU). Streams and detached work use it.
//
// A blocking call (a coroutine on the context its caller runs, core::blocking_context) drives its
// own transfer instead: the calling thread has a multi handle of its own, driven by that context
// through libcurl's socket and timer callbacks, so a call costs no hand-off to another thread and
// no wake-up on either side. The caller holds its thread anyway.
//
// Both kinds are process-wide (the thread engine is never stopped; a caller's engine lives as long
// as its thread). All share one connection cache, DNS cache and TLS session cache (a libcurl share
// with locks), so a connection kept alive by any call is reused by the next; libcurl matches a
// pooled connection to a request's proxy and TLS settings before reusing it.

#include <string>

#include "core/result.hpp"

namespace welko::transport::detail {

// Starts the engine when it is not running yet. Fails (Other, with the reason) when libcurl cannot
// be initialised or the thread cannot start; the failure is kept and returned again. Thread-safe.
[[nodiscard]] core::Status ensure_curl_engine();

}  // namespace welko::transport::detail
