#pragma once
// send_streaming: a request whose 2xx body is handed back as a ByteChunkStream, and connect_stream,
// its connect step.
//
// connect_stream takes the shared stream client (no whole-request time-out), runs send_with_retry,
// logs "stream_connected", reports the accepted attempt to the recorder unfinalised, and wraps the
// body in StreamTrace (request id from "x-request-id", else "request-id").
//
// send_streaming checks the time-outs (InvalidArgument "timeout value {}ms is too large"), notes
// its start instant, runs connect_stream (total_ms 0: Timeout "total timeout", nothing sent;
// total_ms n: the connect is cut at the deadline with Timeout "total timeout after {n}ms", the
// attempt in flight dropped unreported; first_chunk_ms cuts the connect the same way with Timeout
// "first chunk timeout" when it passes before total_ms: a head that never comes, or comes byte by
// byte, or an error body that trickles, is bounded by it; a pause of the consumer that drives the
// stream moves the first-chunk limit later, never the total one; chunk_ms bounds the reading of
// an error body between its chunks), then puts StreamTimeouts over the body when any time-out
// is set or the request has an abort signal. A connected stream is never retried: a body failure is
// one ApiCall item (the client's text, the request id, retryable, no status), then the end.
//
// Run on any executor; the returned body may be read from another one (one consumer at a time).
// Destroying the body closes its connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "core/records/generate_options.hpp"
#include "core/result.hpp"
#include "transport/http/http_request.hpp"
#include "transport/request/retry_config.hpp"
#include "transport/request/retry_loop.hpp"
#include "transport/stream/stream_response.hpp"

namespace welko::transport {

boost::asio::awaitable<core::Result<HttpStreamResponse>> connect_stream(
    HttpRequest request, RetryConfig retry, ErrorBodyPaths paths, RandomDraw draw = nullptr,
    std::optional<std::uint64_t> error_body_idle_ms = std::nullopt);

boost::asio::awaitable<core::Result<HttpStreamResponse>> send_streaming(
    HttpRequest request, RetryConfig retry, ErrorBodyPaths paths,
    std::optional<core::TimeoutConfiguration> timeouts, RandomDraw draw = nullptr);

}  // namespace welko::transport
