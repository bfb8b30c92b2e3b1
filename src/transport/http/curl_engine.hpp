#pragma once
// The transport thread: one libcurl multi handle driven by curl_multi_poll on a thread of its own,
// fed through a command queue that curl_multi_wakeup interrupts. Every easy handle is created,
// configured, driven and freed on that thread only; callers talk to it through commands and get
// their completions posted to their own executors. It implements send_request (http_client.hpp).
// Between events the thread sleeps in curl_multi_poll; a command wakes it through curl's wake-up
// only when it sleeps (never a busy poll: an idle engine uses no CPU).
//
// The engine is process-wide, started on first use and never stopped (like the runtime). All
// clients share its connection cache, DNS cache and TLS session cache; libcurl matches a pooled
// connection to a request's proxy and TLS settings before reusing it.

#include <string>

#include "core/result.hpp"

namespace welko::transport::detail {

// Starts the engine when it is not running yet. Fails (Other, with the reason) when libcurl cannot
// be initialised or the thread cannot start; the failure is kept and returned again. Thread-safe.
[[nodiscard]] core::Status ensure_curl_engine();

}  // namespace welko::transport::detail
