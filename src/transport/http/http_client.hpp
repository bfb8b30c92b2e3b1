#pragma once
// HttpClient: the libcurl-backed HTTP/1.1 client of welko, and the two process-wide clients that
// every request leaves through (the JSON client, with a 30 s whole-request time-out, and the stream
// client, without one).
//
// Shape of one exchange:
//   auto client = shared_json_client();                 // Result<shared_ptr<HttpClient>>
//   auto built = build_request(*client, request);        // Result<ClientRequest>, validates
//   headers auto resp = co_await send_request(std::move(*built));  // completes when the final head
//   is in while (auto item = co_await resp->body->next()) ...    // chunks, or one error item, then
//   nullopt
//
// A transfer started on a blocking context (a blocking call's, or a driven stream's; see
// curl_engine.hpp) is driven by that context on the caller's thread; any other runs on the
// transport thread, which owns a curl multi handle of its own (curl_multi_poll plus a submit queue
// woken by curl_multi_wakeup); no caller ever blocks on it. Completions are posted to the executor
// of the awaiting coroutine, and the operation keeps that executor's work count up while it waits.
//
// fork(): a forked child sends through a transport thread and connection pool of its own, started
// on its first request (core/fork_guard.hpp); it never writes to a connection of the parent's pool
// and closes its copies of their sockets at the fork.
// The clients themselves hold no thread or socket, so the child keeps the parent's shared clients
// (with the proxy settings they were built with). A response the parent was reading at the fork is
// the parent's: in the child its body yields one ApiCall error item ("response body belongs to the
// parent process: it cannot be read after fork()", retryable) and then ends, without waiting.
//
// What the client does not do, on purpose: follow redirects (a 3xx is a final response), fetch any
// scheme but http and https, use HTTP/2, read the operating system's trust store (TLS verifies
// against the roots embedded at build time), or send "Expect: 100-continue".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/async_stream.hpp"
#include "transport/http/http_request.hpp"
#include "transport/http/proxy_config.hpp"

namespace welko::transport {

// Fixed settings of the shared clients.
inline constexpr std::uint64_t kConnectTimeoutMs = 10'000;
inline constexpr std::uint64_t kJsonRequestTimeoutMs = 30'000;  // whole request, JSON client only
inline constexpr std::uint32_t kMaxIdleConnectionsPerHost = 10;
inline constexpr std::uint64_t kPoolIdleTimeoutS = 30;
inline constexpr std::uint64_t kTcpKeepaliveS = 20;

struct ClientSettings {
  // libcurl keeps one idle-connection cache per multi handle, not per host: this becomes the cache
  // size (CURLMOPT_MAXCONNECTS). MAX_HOST_CONNECTIONS would cap active transfers instead.
  std::uint32_t max_idle_per_host = kMaxIdleConnectionsPerHost;
  std::uint64_t idle_timeout_s = kPoolIdleTimeoutS;  // CURLOPT_MAXAGE_CONN
  std::optional<std::uint64_t> tcp_keepalive_s = kTcpKeepaliveS;
};

// An immutable client: settings, time-outs and the proxies chosen at build time. Shared by every
// request of its kind; callable from any thread.
class HttpClient {
 public:
  struct Proxies {
    std::optional<std::string> http;   // for http:// targets
    std::optional<std::string> https;  // for https:// targets
    std::optional<std::string> no_proxy;
    // True when any proxy was attached: the environment's proxy variables are then ignored.
    bool explicit_settings = false;
  };

  HttpClient(ClientSettings settings, std::uint64_t connect_timeout_ms,
             std::uint64_t request_timeout_ms, Proxies proxies)
      : settings_(settings),
        connect_timeout_ms_(connect_timeout_ms),
        request_timeout_ms_(request_timeout_ms),
        proxies_(std::move(proxies)) {}

  const ClientSettings& settings() const { return settings_; }
  std::uint64_t connect_timeout_ms() const { return connect_timeout_ms_; }
  std::uint64_t request_timeout_ms() const { return request_timeout_ms_; }  // 0: none
  const Proxies& proxies() const { return proxies_; }

 private:
  ClientSettings settings_;
  std::uint64_t connect_timeout_ms_;
  std::uint64_t request_timeout_ms_;
  Proxies proxies_;
};

// Builds one client. Proxy for http targets: `http_url`, else `all_url`; for https targets:
// `https_url`, else `all_url`. A proxy URL that cannot be used (does not parse, or a scheme other
// than http, https, socks4, socks4a, socks5, socks5h) is skipped silently. `no_proxy` rides along
// with every proxy attached. Attaching any proxy switches off the environment's proxy variables;
// with none attached they are followed (libcurl's own handling). Fails (kind Other, the message is
// the failure text) only when the transport engine cannot start. Starts the transport thread on
// first use. Thread-safe.
[[nodiscard]] core::Result<std::shared_ptr<HttpClient>> build_http_client(
    const ClientSettings& settings, std::uint64_t connect_timeout_ms,
    std::uint64_t request_timeout_ms, const ProxyConfig& proxy);

// The process-wide clients, built once on first use from the fixed settings and the proxy settings
// stored at that moment (proxy_config_snapshot). A failed build is kept too: every later call then
// yields ApiCall "shared HTTP client initialization failed: {}" (not retryable, no status). Only a
// build that failed for lack of memory is not kept: that call fails so, and the next builds again.
// Thread-safe: concurrent first callers wait for the one that builds. A forked child builds its
// own on its first call, and never waits for a build that a thread of its parent had under way.
[[nodiscard]] core::Result<std::shared_ptr<HttpClient>> shared_json_client();
[[nodiscard]] core::Result<std::shared_ptr<HttpClient>> shared_stream_client();

// One request, validated and ready to send through the client it was built for. Move-only; owns
// copies of everything it needs (the HttpRequest it came from may go away).
struct ClientRequest {
  std::shared_ptr<HttpClient> client;
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // The header lines, "Name: value" or "Name;" for an empty value, each ended by a NUL byte: one
  // buffer for them all, which the engine hands to libcurl line by line without copying.
  std::string header_block;
  std::shared_ptr<const std::string> body;  // null: no body; shared with the caller's request
  // The caller reads a 2xx reply's body whole (read_whole_body): the engine then gathers it into
  // one buffer as it arrives, sized once from its Content-Length (at most kDeclaredLengthReserve),
  // with no chunk queue, no pause and no wake-up per chunk. Other statuses are handed on in chunks.
  bool whole_body = false;

  ClientRequest() = default;
  ClientRequest(ClientRequest&&) = default;
  ClientRequest& operator=(ClientRequest&&) = default;
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;
};

// Builds the request for one attempt. Headers in list order (a name given twice gives two lines).
// A name that is not an HTTP token fails InvalidArgument "invalid header name: {name}"; a value
// with a control byte other than tab (bytes < 32, or 127) fails InvalidArgument "invalid header
// value for {name}: [REDACTED]" (the value is never shown, whatever the name). Body: Json as
// compact text with "Content-Type: application/json" unless a Content-Type header is present (any
// case); Bytes with "Content-Type: {content_type}" appended after the caller's headers unless they
// carry one, the bytes shared with `request`, not copied; Empty:
// none. The message framing is the client's: a Content-Length, Transfer-Encoding or Connection
// header fails InvalidArgument "header {name} cannot be set: the HTTP client frames the message"
// (sent as given, it would desynchronise the pooled connection for later calls). A URL that
// cannot be sent at all (empty, no http or https scheme, no host, a blank or control byte) fails
// InvalidArgument "invalid URL {url as logged}: {reason}": the caller's mistake, never retried.
// Pure; sends nothing.
[[nodiscard]] core::Result<ClientRequest> build_request(const std::shared_ptr<HttpClient>& client,
                                                        const HttpRequest& request);

// Bytes of the body as build_request would send it: the compact JSON text's length (0 when it
// cannot be written), the data's length, or 0 for Empty. Pure.
std::uint64_t request_body_size(const HttpRequest& request);

// A chunk of the response body, or the one transport failure that ends it: ApiCall with `message`
// = libcurl's error text (e.g. "Recv failure: Connection reset by peer"), is_retryable true, no
// other member set. A request id is not known here; the caller adds it.
using BodyItem = core::Result<std::string>;
using BodyStream = core::AsyncStream<BodyItem>;
using BodyStreamPtr = core::AsyncStreamPtr<BodyItem>;

// The final (non-1xx) response head and its body. Header names are lower case, values their raw
// bytes with surrounding blanks trimmed, in the order received; headers of a proxy's CONNECT reply
// and trailers are not among them.
//
// The body's next() yields chunks as they arrive, then at most one error item, then nullopt for
// good. Backpressure: while about kBodyBufferLimit bytes wait unread, the transfer is paused (the
// socket is not read). next() supports per-operation cancellation (it may lose a race under `||`):
// a cancelled next() yields an Aborted error item and consumes nothing, so the stream may be read
// on (a chunk that arrives meanwhile stays queued). In a coroutine whose cancellation state is
// already cancelled, next() returns what is queued, else Aborted, without waiting. Destroying the
// body before its end cancels the transfer and closes its connection.
struct ClientResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  BodyStreamPtr body;
};
// Four of libcurl's 256 KiB reads: a stream of big events (1 MiB and more) pauses its transfer now
// and then, not at every read (a pause and its wake-up per read made such a stream half as fast
// again). A body read whole does not pass through this buffer (ClientRequest::whole_body).
inline constexpr std::size_t kBodyBufferLimit = 1024 * 1024;

// Sends the request and completes once the final response head has arrived (1xx heads skipped).
// Transport failures (connect refused, TLS verification, time-outs, an unusable URL or scheme, a
// proxy failure) yield ApiCall with libcurl's error text, is_retryable true, no other member set.
// Supports per-operation cancellation (race it with `||`): a cancelled send completes with Aborted
// and the transfer is dropped, its connection closed. Must be awaited on a coroutine whose executor
// runs (io_context of block_on, or the runtime pool); the completion is posted there.
boost::asio::awaitable<core::Result<ClientResponse>> send_request(ClientRequest request);

// The most of one body the library holds whole (a non-streamed reply, the catalogue): a fast server
// gets gigabytes far within any time-out.
inline constexpr std::size_t kWholeBodyLimit = 256 * 1024 * 1024;

// ApiCall, not retryable: "response body exceeds the 256 MiB limit ({limit} bytes)".
core::CoreError body_limit_error(std::size_t limit = kWholeBodyLimit);

// The most room made for a body on the word of its Content-Length alone. A declared length is a
// hint: a server may declare far more than it sends, and a process with little address space left
// (a limit on it, strict overcommit) must not fail a call over bytes that never come. A longer
// body grows as it arrives.
inline constexpr std::size_t kDeclaredLengthReserve = 64 * 1024 * 1024;

// Makes room for `hint` bytes (at most kDeclaredLengthReserve) in `buffer` when it has less; a
// reservation that cannot be had is skipped, never an error: the buffer then grows as it is
// filled. Never throws.
void reserve_for_declared_length(std::string& buffer, std::uint64_t hint) noexcept;

// Reads a body to its end. The body of a request sent with `whole_body` and answered 2xx was
// gathered by the engine into one buffer sized from its Content-Length: it is handed over as it
// is, never copied. Any other body is read chunk by chunk into one buffer sized from `size_hint`
// (the declared Content-Length, 0 when none; see reserve_for_declared_length: a longer body still
// grows as it comes); without a hint a single chunk is moved, not copied. The
// body's failure item ends the read with that error; past `limit` bytes the read stops with
// body_limit_error, and the body is dropped, which closes its connection.
boost::asio::awaitable<core::Result<std::string>> read_whole_body(
    BodyStreamPtr body, std::size_t limit = kWholeBodyLimit, std::size_t size_hint = 0);

// The value of the first "content-length" header (names lower case) when it is a plain decimal
// number of at most 19 digits; nullopt otherwise. Pure.
std::optional<std::uint64_t> declared_content_length(const HeaderList& headers);

// Whether the connection of a response with this final head ends with its body, so that reading
// the body to its end keeps nothing for a later request (libcurl closes the connection then, as it
// must): a "close" token in a Connection header; an HTTP/1.0 head (`http10`) without a
// "keep-alive" token; a body that only the connection's close can end (a status with a body and
// neither chunked framing nor a Content-Length). Header names lower case. Pure.
bool connection_ends_with_body(bool http10, int status, const HeaderList& headers);

// Reads a response body for an error record: keeps the first 65536 bytes and reads no further than
// that (a hostile body may never end); a failure of the body ends the reading quietly with what
// came so far. Yields the
// kept bytes as UTF-8 (invalid sequences become U+FFFD); past 65536 bytes the text is cut at a
// character boundary within 65536 bytes and "…(truncated, full error body {count} bytes)" appended,
// the count being the declared Content-Length when there is one, else the bytes received.
// Never fails.
inline constexpr std::size_t kErrorBodyLimit = 65536;
boost::asio::awaitable<std::string> read_error_body(ClientResponse response);

}  // namespace welko::transport
