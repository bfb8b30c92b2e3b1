#pragma once
// send_json and send_json_with_timeout: a non-streamed request and its whole 2xx body.
//
// send_json takes the shared JSON client, runs send_with_retry, reads the accepted body whole
// (raced against the abort signal, biased to the abort), logs it at TRACE when WELKO_LOG_BODY is
// "1", and, while recording, reports the finished exchange and closes the call's transport. It
// never decodes the body. Errors: the client's "shared HTTP client initialization failed: {}"
// (ApiCall), anything of send_with_retry unchanged, Aborted while the body is read ("aborted after
// 2xx" recorded), a failed body read (ApiCall, the client's text, retryable, no status; not
// retried), or a body past kWholeBodyLimit (ApiCall, not retryable, the connection closed).
//
// send_json_with_timeout adds the call's time-outs: every set value must fit the monotonic clock
// (InvalidArgument "timeout value {}ms is too large"); total_ms 0 fails Timeout "total timeout"
// without sending; total_ms n bounds the whole of send_json (client, attempts, waits, body) and
// fails Timeout "total timeout after {n}ms", dropping what is in flight unreported. A result ready
// as the deadline passes wins. With total_ms set, that deadline governs the attempts: they go
// through the client without the JSON client's 30 s whole-request cap.
//
// Both run on the awaiting coroutine's executor (a block_on io_context or the runtime) and never
// block a thread. The request is moved in and never copied.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "core/records/generate_options.hpp"
#include "core/result.hpp"
#include "transport/http/http_request.hpp"
#include "transport/request/retry_config.hpp"
#include "transport/request/retry_loop.hpp"
#include "transport/request/timeout_check.hpp"

namespace welko::transport {

boost::asio::awaitable<core::Result<HttpResponse>> send_json(HttpRequest request, RetryConfig retry,
                                                             ErrorBodyPaths paths,
                                                             RandomDraw draw = nullptr);

boost::asio::awaitable<core::Result<HttpResponse>> send_json_with_timeout(
    HttpRequest request, RetryConfig retry, ErrorBodyPaths paths,
    std::optional<core::TimeoutConfiguration> timeouts, RandomDraw draw = nullptr);

// The call's time-outs as the transport checks them.
TimeoutValues timeout_values(const core::TimeoutConfiguration& timeouts);

}  // namespace welko::transport
