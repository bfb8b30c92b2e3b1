#pragma once
// The libcurl engines behind send_request (http_client.hpp).
//
// The transport thread: one libcurl multi handle driven by curl_multi_poll on a thread of its own,
// fed through a command queue that curl_multi_wakeup interrupts. Its easy handles are created,
// configured, driven and freed on that thread only; callers talk to it through commands and get
// their completions posted to their own executors. Between events the thread sleeps in
// curl_multi_poll; a command wakes it only when it sleeps (never a busy poll: an idle engine uses
// no CPU). Detached work on the runtime pool uses it.
//
// A coroutine on a blocking context (core::blocking_context: the context of a blocking call, or
// of a stream that its consumer drives, core::DrivenProducer) drives its own transfer instead:
// that context has a multi handle of its own, driven through libcurl's socket and timer
// callbacks, so a call or a stream event costs no hand-off to another thread and no wake-up but
// the caller's own. The caller holds its thread anyway.
//
// The thread engine is process-wide and never stopped; a context's engine lives as long as its
// context, then waits, with its idle connections, for the next context its thread drives. Each
// engine keeps its own connection cache, so a connection is only ever used by the thread that
// drives its engine (libcurl does not support one connection cache used by concurrent threads): a
// blocking call reuses the connection its thread's last call kept alive, a stream that of the
// stream before it on its thread, the transport thread its own. DNS answers and TLS sessions are
// shared by all (a libcurl share with locks), so a thread's first connection to a host resumes a
// TLS session another thread made. libcurl matches a pooled connection to a request's proxy and
// TLS settings before reusing it.

#include <string>

#include "core/result.hpp"

namespace welko::transport::detail {

// Starts the engine when it is not running yet. Fails (Other, with the reason) when libcurl cannot
// be initialised or the thread cannot start; the failure is kept and returned again, unless it was
// for lack of memory (then `out_of_memory`, when given, is set, and the next call tries again).
// Thread-safe.
[[nodiscard]] core::Status ensure_curl_engine(bool* out_of_memory = nullptr);

}  // namespace welko::transport::detail
