#pragma once
// The WebSocket client operations of the live transcription session: connect, receive, send and
// close, each bounded by the call's abort signal and the deadlines derived from its
// TimeoutConfiguration, each failure a CoreError with a fixed text.
//
// A connection belongs to one coroutine at a time and to the executor it was connected on (all
// completions run there). One read of the socket stays pending across receives: a receive that
// ends on a deadline or the abort leaves it running, and its message is handed to the next
// receive (a Beast read can only be cancelled by closing the socket). No failed receive or send
// closes the connection; dropping it closes the socket without a closing handshake.
//
// Memory: a connect, receive or send that memory ran out for (the socket's kWsOutOfMemory: an
// operation lost inside Asio or Beast, which also closes the socket, or ENOMEM from the system)
// fails at once with ApiCall "out of memory: the response could not be received", not retryable,
// never by waiting for a deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/generate_options.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"

namespace welko::transport::ws {

using Clock = std::chrono::steady_clock;

// How long ws_close waits for its Close frame to be written before it abandons the socket.
inline constexpr std::chrono::seconds kWsCloseTimeout{5};

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct WsConnectionState;

class WsConnection {
 public:
  explicit WsConnection(std::shared_ptr<WsConnectionState> state);
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  WsConnectionState& state() { return *state_; }
  const std::shared_ptr<WsConnectionState>& shared_state() const { return state_; }

 private:
  std::shared_ptr<WsConnectionState> state_;
};

// The checked form of a handshake: scheme "ws" or "wss", host, port (default 80 or 443) and the
// target (path and query, "/" when empty). InvalidArgument "invalid WebSocket URL: {reason}".
struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};
core::Result<WsUrl> parse_ws_url(std::string_view url);

// Header names must be HTTP tokens ("invalid WS header name {name}: invalid HTTP header name");
// values must hold no control byte but tab ("invalid WS header value for {name}: failed to parse
// header value"). Both InvalidArgument; the value is never shown.
core::Status check_ws_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// Opens the connection: URL and header checks, the time-outs checked as every call's are
// (validate_timeouts: InvalidArgument "timeout value {n}ms is too large" for a deadline the clock
// cannot represent, nothing sent), then resolve, TCP, TLS (wss) and the WebSocket handshake, raced
// against the abort signal (Aborted), the first-event deadline (`first_chunk_ms`) and the total
// deadline (`total_ms`), both set when the connect starts (Timeout "websocket connect timed out").
// A failed connect is ApiCall "websocket connect failed: {client text}" (no status, not retryable).
// The total deadline then bounds every receive and send; the idle gap is `chunk_ms`.
boost::asio::awaitable<core::Result<WsConnection>> ws_connect(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    std::vector<std::string> subprotocols, std::optional<core::TimeoutConfiguration> timeout,
    std::optional<core::AbortSignal> abort);

// The next text or binary message, or nullopt at the end of the socket's stream. Waits for the
// first of, in this order of precedence: the abort (Aborted), the first-event deadline (Timeout
// "timed out waiting for first websocket event"), the idle deadline of this receive ("websocket
// chunk idle timeout"), the total deadline ("websocket total timeout"), a socket item. A Close
// frame fails ApiCall "websocket closed by peer[ (code {c}: {reason})]"; a socket error ApiCall
// "websocket error: {text}". The first data message clears the first-event deadline for good.
boost::asio::awaitable<core::Result<std::optional<WsMessage>>> ws_receive(WsConnection& conn);

// What ws_receive_or_wake gives: a message, the end of the stream, or a wake-up.
struct WsReceived {
  enum class Kind : std::uint8_t { Message, End, Woken };
  Kind kind = Kind::End;
  WsMessage message;
};
// ws_receive that also returns Woken as soon as `woken()` is true: it is checked first at every
// turn, and ws_wake() makes a pending receive look again. For a caller that waits on the socket
// and on another source at once.
boost::asio::awaitable<core::Result<WsReceived>> ws_receive_or_wake(
    WsConnection& conn, const std::function<bool()>& woken);
// Makes a pending ws_receive_or_wake re-check. Call on the connection's executor.
void ws_wake(WsConnection& conn);

// Sends `text` as one text message, raced against the abort (Aborted) and the total deadline
// (Timeout "websocket send exceeded total timeout"; nothing is sent when it has passed). A socket
// failure is ApiCall "websocket send failed: {text}"; a send that fails because the peer ended the
// connection says how, as a receive does: its Close frame ("websocket closed by peer (code {c}:
// {reason})") or the transport failure (a reset) in place of the client's "Operation canceled". A
// send that loses a race leaves its message being written; the connection stays open.
boost::asio::awaitable<core::Status> ws_send(WsConnection& conn, std::string_view text);
boost::asio::awaitable<core::Status> ws_send_before_deadline(WsConnection& conn, std::string text);

// Writes a Close frame with code 1000 and reason "finished" and returns once it is written (the
// peer's answer is not awaited), raced against 5 seconds; when the frame cannot be written in that
// time (a peer that stopped reading) the WARN "welko: websocket close handshake timed out;
// abandoning socket" is logged and the socket closed. Never fails; neither the abort nor the total
// deadline applies.
boost::asio::awaitable<void> ws_close(WsConnection& conn);

// Completes when `signal` fires; never without one. Honours per-operation cancellation.
boost::asio::awaitable<void> optional_abort_wait(const std::optional<core::AbortSignal>& signal);
// Completes at `deadline`; never without one. Honours per-operation cancellation.
boost::asio::awaitable<void> optional_sleep_until(std::optional<Clock::time_point> deadline);
// Now plus `ms` (core::checked_deadline), or nullopt without a duration or when the sum would
// overflow the clock.
std::optional<Clock::time_point> optional_deadline(std::optional<std::uint64_t> ms);

}  // namespace welko::transport::ws
