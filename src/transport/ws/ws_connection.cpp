/*
 * Opens, reads, writes and closes one WebSocket over a shared WsSocket, bounded by first-event,
 * idle and total deadlines and by an abort signal. A WsConnection owns a WsConnectionState that it
 * shares with the one outstanding socket read. That read's completion queues the item in the inbox
 * and cancels the wake timer. receive_impl checks the wake predicate, the abort and the deadlines,
 * then takes from the inbox, and otherwise sleeps on the timer raced against the abort. Connect,
 * send and close race a socket operation against the abort or a deadline through socket_op, and
 * the losing operation keeps running with its outcome dropped.
 */
#include "transport/ws/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "core/log/logging.hpp"
#include "core/out_of_memory.hpp"
#include "core/runtime/race.hpp"
#include "core/time/deadline.hpp"
#include "transport/request/timeout_check.hpp"
#include "transport/ws/ws_socket.hpp"

namespace welko::transport::ws {

namespace asio = boost::asio;
using core::race_operators::operator||;

// Shared by the connection and by the completion of an outstanding async_read, which captures a
// shared_ptr to it. The deadlines are absolute, except idle_gap, which each receive turns into a
// deadline of its own.
struct WsConnectionState {
  WsConnectionState(asio::any_io_executor e, std::shared_ptr<WsSocket> s)
      : ex(std::move(e)), socket(std::move(s)), wake(ex) {}
  asio::any_io_executor ex;
  std::shared_ptr<WsSocket> socket;
  asio::steady_timer wake;  // cancelled to make a waiting receive look again
  std::deque<WsRead> inbox;
  // True while an async_read is outstanding; start_read keeps this to at most one read at a time.
  bool reading = false;
  bool ended = false;  // a Close, an error or the end was read: no further reads
  // Cleared by the first Text or Binary message, so this deadline bounds only the wait before the
  // first data message.
  std::optional<Clock::time_point> first_deadline;
  std::optional<Clock::duration> idle_gap;
  std::optional<Clock::time_point> total_deadline;
  std::optional<core::AbortSignal> abort;
};

WsConnection::WsConnection(std::shared_ptr<WsConnectionState> state) : state_(std::move(state)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
// The socket of the connection being replaced is shut down first, so its pending read ends instead
// of keeping the old state alive.
WsConnection& WsConnection::operator=(WsConnection&& o) noexcept {
  if (this != &o) {
    if (state_) state_->socket->shutdown();
    state_ = std::move(o.state_);
  }
  return *this;
}
WsConnection::~WsConnection() {
  // Closing the socket ends the pending read, which releases the state it holds.
  if (state_) state_->socket->shutdown();
}

namespace {

core::CoreError api_error(std::string message) {
  core::ApiCallInfo info;
  info.message = std::move(message);
  return core::CoreError::api_call(std::move(info));
}

// Accepts the HTTP token characters. (c | 0x20) maps upper-case ASCII onto lower case, for example
// 'A' (0x41) to 'a' (0x61), and only letters land in 'a'..'z': '@' (0x40) becomes 0x60, just
// below.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Turns an initiation function into an awaitable whose completion signature is Sig.
template <class Sig, class Init, class... Args>
auto awaitable_op(Init init, Args&&... args) {
  return asio::async_initiate<decltype(asio::use_awaitable), Sig>(
      std::move(init), asio::use_awaitable, std::forward<Args>(args)...);
}

// A socket operation that completes with an `Outcome`, as an awaitable. A cancelled wait completes
// at once with `cancelled` and leaves the operation running, its outcome dropped: a Beast
// operation cannot be cancelled but by closing the socket, and a receive or send that loses its
// race must not close the connection.
template <class Outcome, class Start>
asio::awaitable<Outcome> socket_op(Start start, Outcome cancelled) {
  return awaitable_op<void(Outcome)>(
      [start = std::move(start), cancelled = std::move(cancelled)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // The handler sits in a shared optional. Whichever of the completion and the posted
        // cancellation comes first takes it, and the other finds it empty, so the handler runs
        // once.
        auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto finish = [pending, slot](Outcome outcome) mutable {
          if (!*pending) return;
          // The cancellation handler is removed before the completion runs, so a later
          // cancellation cannot reach an operation that has already finished.
          if (slot.is_connected()) slot.clear();
          Handler h = std::move(**pending);
          pending->reset();
          std::move(h)(std::move(outcome));
        };
        if (slot.is_connected()) {
          // Posted: the race that cancels us is still settling its winner.
          slot.assign([ex, finish, cancelled](asio::cancellation_type) {
            asio::post(ex, [finish, cancelled]() mutable { finish(std::move(cancelled)); });
          });
        }
        start(finish);
      });
}

// "websocket closed by peer", with " (code {c}: {reason})" when the Close frame carried a code.
core::CoreError closed_by_peer(const WsRead& close) {
  std::string text = "websocket closed by peer";
  // For example, a Close frame with code 1008 and reason "policy" gives "websocket closed by peer
  // (code 1008: policy)".
  if (close.close_code) {
    text += " (code " + std::to_string(*close.close_code) + ": " + close.close_reason + ")";
  }
  return api_error(std::move(text));
}

void start_read(const std::shared_ptr<WsConnectionState>& st) {
  // No read starts while items wait unread, so the inbox holds at most one item read ahead. No
  // read starts once a Close, an error or the end has been read.
  if (st->reading || st->ended || !st->inbox.empty()) return;
  st->reading = true;
  st->socket->async_read([st](WsRead r) {
    st->reading = false;
    // Close, Error and End stop further reads, yet the item still goes to the inbox so that a
    // receive reports it.
    if (r.kind != WsRead::Kind::Text && r.kind != WsRead::Kind::Binary) st->ended = true;
    st->inbox.push_back(std::move(r));
    // Cancelling the timer ends a receive's wait, and its loop then finds the item.
    st->wake.cancel();
  });
}

// Gives the smallest time point present, or nullopt when none is present; for example, {nullopt,
// t+5s, t+2s} gives t+2s.
std::optional<Clock::time_point> earliest(
    std::initializer_list<std::optional<Clock::time_point>> ts) {
  std::optional<Clock::time_point> out;
  for (const auto& t : ts) {
    if (t && (!out || *t < *out)) out = t;
  }
  return out;
}

asio::awaitable<core::Result<WsReceived>> receive_impl(WsConnectionState& st,
                                                       const std::shared_ptr<WsConnectionState>& sp,
                                                       const std::function<bool()>* woken) {
  // The idle deadline is counted from the start of this receive and stays fixed across the loop's
  // wake-ups, so time between receives is never counted.
  std::optional<Clock::time_point> idle_deadline;
  if (st.idle_gap) idle_deadline = core::later_by(Clock::now(), *st.idle_gap);
  for (;;) {
    // The order of these checks sets the precedence: the wake request, then the abort, then the
    // first-event, idle and total time-outs. All of them come before an item already waiting in
    // the inbox.
    if (woken != nullptr && (*woken)()) co_return WsReceived{WsReceived::Kind::Woken, {}};
    if (st.abort && st.abort->cancelled()) co_return core::CoreError::aborted();
    const auto now = Clock::now();
    if (st.first_deadline && now >= *st.first_deadline) {
      co_return core::CoreError::timeout("timed out waiting for first websocket event");
    }
    if (idle_deadline && now >= *idle_deadline) {
      co_return core::CoreError::timeout("websocket chunk idle timeout");
    }
    if (st.total_deadline && now >= *st.total_deadline) {
      co_return core::CoreError::timeout("websocket total timeout");
    }
    if (!st.inbox.empty()) {
      WsRead r = std::move(st.inbox.front());
      st.inbox.pop_front();
      switch (r.kind) {
        case WsRead::Kind::Text:
        case WsRead::Kind::Binary:
          st.first_deadline.reset();
          co_return WsReceived{WsReceived::Kind::Message,
                               WsMessage{r.kind == WsRead::Kind::Binary, std::move(r.data)}};
        case WsRead::Kind::Close:
          co_return closed_by_peer(r);
        case WsRead::Kind::Error:
          // The socket's out-of-memory marker becomes the core out-of-memory error instead of an
          // API error.
          if (r.error == kWsOutOfMemory) co_return core::out_of_memory_error();
          co_return api_error("websocket error: " + r.error);
        case WsRead::Kind::End:
          co_return WsReceived{WsReceived::Kind::End, {}};
      }
    }
    // The inbox is empty after an ending item was handed out, so every later receive gets End.
    if (st.ended) co_return WsReceived{WsReceived::Kind::End, {}};
    start_read(sp);
    // The timer is set to the earliest deadline so that the checks above report it on the next
    // turn. With no deadline it never fires, and only a read completion, ws_wake or the abort ends
    // the wait.
    st.wake.expires_at(earliest({st.first_deadline, idle_deadline, st.total_deadline})
                           .value_or(Clock::time_point::max()));
    // Operands are built before the awaited expression: g++ 12 mishandles temporaries with
    // destructors inside it.
    auto aborted = optional_abort_wait(st.abort);
    auto woken_up = st.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(aborted) || std::move(woken_up));
  }
}

}  // namespace

core::Result<WsUrl> parse_ws_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return core::CoreError::invalid_argument("invalid WebSocket URL: " + u.error().message());
  WsUrl out;
  const std::string scheme = u->scheme();
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return core::CoreError::invalid_argument("invalid WebSocket URL: unsupported scheme " + scheme);
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    return core::CoreError::invalid_argument("invalid WebSocket URL: no host");
  }
  if (u->has_userinfo()) {
    return core::CoreError::invalid_argument("invalid WebSocket URL: credentials in the URL");
  }
  out.host = std::string(u->encoded_host_address());
  out.port = u->has_port() ? std::string(u->port()) : (out.tls ? "443" : "80");
  out.target = std::string(u->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  return out;
}

core::Status check_ws_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    // An empty header name is refused as well as any name holding a non-token byte.
    bool ok = !name.empty();
    for (unsigned char c : name) ok = ok && is_token_char(c);
    if (!ok) {
      return core::CoreError::invalid_argument("invalid WS header name " + name +
                                               ": invalid HTTP header name");
    }
    for (unsigned char c : value) {
      // Control bytes other than tab, and DEL, are refused, so a value cannot carry CR or LF.
      // Bytes from 0x80 upward pass.
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return core::CoreError::invalid_argument("invalid WS header value for " + name +
                                                 ": failed to parse header value");
      }
    }
  }
  return core::ok_status();
}

// Gives the deadline `ms` milliseconds from now, or nullopt when there is no limit.
std::optional<Clock::time_point> optional_deadline(std::optional<std::uint64_t> ms) {
  if (!ms) return std::nullopt;
  return core::checked_deadline(Clock::now(), *ms);
}

asio::awaitable<void> optional_abort_wait(const std::optional<core::AbortSignal>& signal) {
  if (signal) {
    co_await signal->async_wait(asio::use_awaitable);
    // A cancelled wait completes normally: wait on for ever unless the signal really fired, so
    // the caller's race is decided by the other side.
    if (signal->cancelled()) co_return;
  }
  // Reached with no signal: a timer at time_point::max never fires on its own, so this side ends
  // only when the race cancels it.
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Completes only once the deadline is reached; a nullopt deadline never completes on its own.
asio::awaitable<void> optional_sleep_until(std::optional<Clock::time_point> deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       deadline.value_or(Clock::time_point::max()));
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Cancelled: never report the deadline. The race that cancelled us has its winner.
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<core::Result<WsConnection>> ws_connect(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    std::vector<std::string> subprotocols, std::optional<core::TimeoutConfiguration> timeout,
    std::optional<core::AbortSignal> abort) {
  auto parsed = parse_ws_url(url);
  if (!parsed.ok()) co_return parsed.error();
  if (auto s = check_ws_headers(headers); !s.ok()) co_return s.error();
  // The rule of every call: a time-out whose deadline the clock cannot represent is refused, never
  // taken for "no deadline". Past this check every deadline below is representable.
  if (timeout) {
    if (auto s = validate_timeouts(*timeout); !s.ok()) co_return s.error();
  }
  auto ex = co_await asio::this_coro::executor;
  auto socket = make_ws_socket(ex, parsed->tls);
  auto state = std::make_shared<WsConnectionState>(ex, socket);
  state->abort = abort;
  // Only the first-event and total deadlines are set before the handshake. The idle gap is set
  // after it succeeds, so the handshake is never idle-bounded.
  state->first_deadline = optional_deadline(timeout ? timeout->first_chunk_ms : std::nullopt);
  // One total for the whole call, the opening handshake included: a server that accepts TCP and
  // never answers the upgrade is bounded like any other wait.
  state->total_deadline = optional_deadline(timeout ? timeout->total_ms : std::nullopt);
  // The connection is made before any early return, so dropping it on an abort or a failure shuts
  // the socket down.
  WsConnection conn(state);
  if (abort && abort->cancelled()) co_return core::CoreError::aborted();
  WsEndpoint endpoint{parsed->tls,    parsed->host,       parsed->port,
                      parsed->target, std::move(headers), std::move(subprotocols)};
  auto aborted = optional_abort_wait(abort);
  auto late = optional_sleep_until(earliest({state->first_deadline, state->total_deadline}));
  auto open = socket_op(
      [socket, endpoint = std::move(endpoint)](auto done) mutable {
        socket->async_open(std::move(endpoint), std::move(done));
      },
      std::string("cancelled"));
  // The race result's index names the winner: 0 for the abort, 1 for a deadline, and 2 for the
  // open, whose string is empty on success.
  auto result = co_await (std::move(aborted) || std::move(late) || std::move(open));
  // A lost race drops `conn`, which closes the half-open socket.
  if (result.index() == 0) co_return core::CoreError::aborted();
  if (result.index() == 1) co_return core::CoreError::timeout("websocket connect timed out");
  const std::string& error = std::get<2>(result);
  if (error == kWsOutOfMemory) co_return core::out_of_memory_error();
  if (!error.empty()) co_return api_error("websocket connect failed: " + error);
  // From here on each receive gets an idle deadline of chunk_ms counted from its own start.
  if (timeout && timeout->chunk_ms) {
    // Representable: validate_timeouts has added it to a clock reading.
    state->idle_gap = std::chrono::milliseconds(static_cast<std::int64_t>(*timeout->chunk_ms));
  }
  co_return conn;
}

asio::awaitable<core::Result<std::optional<WsMessage>>> ws_receive(WsConnection& conn) {
  std::shared_ptr<WsConnectionState> sp = conn.shared_state();
  auto r = co_await receive_impl(*sp, sp, nullptr);
  if (!r.ok()) co_return r.error();
  // No wake predicate is passed here, so only End reaches the empty optional, while a Close
  // arrives as an error.
  if (r->kind == WsReceived::Kind::Message)
    co_return std::optional<WsMessage>(std::move(r->message));
  co_return std::optional<WsMessage>();
}

asio::awaitable<core::Result<WsReceived>> ws_receive_or_wake(WsConnection& conn,
                                                             const std::function<bool()>& woken) {
  // A copy of the state's reference keeps it alive across the waits.
  std::shared_ptr<WsConnectionState> sp = conn.shared_state();
  co_return co_await receive_impl(*sp, sp, woken ? &woken : nullptr);
}

// Cancelling the timer makes a waiting receive loop and ask its predicate again. With no wait
// pending the cancel changes nothing, because each wait sets a new expiry first.
void ws_wake(WsConnection& conn) { conn.state().wake.cancel(); }

asio::awaitable<core::Status> ws_send(WsConnection& conn, std::string_view text) {
  co_return co_await ws_send_before_deadline(conn, std::string(text));
}

asio::awaitable<core::Status> ws_send_before_deadline(WsConnection& conn, std::string text) {
  auto& st = conn.state();
  // A send is bounded by the abort and the total deadline only, never by the first-event or idle
  // deadlines.
  if (st.abort && st.abort->cancelled()) co_return core::CoreError::aborted();
  if (st.total_deadline && Clock::now() >= *st.total_deadline) {
    co_return core::CoreError::timeout("websocket send exceeded total timeout");
  }
  auto socket = st.socket;
  auto aborted = optional_abort_wait(st.abort);
  auto late = optional_sleep_until(st.total_deadline);
  auto write = socket_op(
      [socket, text = std::move(text)](auto done) mutable {
        socket->async_write_text(std::move(text), std::move(done));
      },
      std::optional<WsRead>(WsRead{WsRead::Kind::Error, {}, std::nullopt, {}, "cancelled"}));
  auto result = co_await (std::move(aborted) || std::move(late) || std::move(write));
  if (result.index() == 0) co_return core::CoreError::aborted();
  if (result.index() == 1) {
    co_return core::CoreError::timeout("websocket send exceeded total timeout");
  }
  const std::optional<WsRead>& failure = std::get<2>(result);
  if (!failure) co_return core::ok_status();
  // The peer's own words when it ended the connection (ws_socket.hpp), as a receive gives them.
  if (failure->kind == WsRead::Kind::Close) co_return closed_by_peer(*failure);
  if (failure->error == kWsOutOfMemory) co_return core::out_of_memory_error();
  co_return api_error("websocket send failed: " + failure->error);
}

asio::awaitable<void> ws_close(WsConnection& conn) {
  auto socket = conn.state().socket;
  auto close = socket_op(
      [socket](auto done) mutable {
        // Sends close code 1000 (normal closure). The completion reports success whatever the
        // close handshake's outcome.
        socket->async_close(1000, "finished",
                            [done = std::move(done)]() mutable { done(std::string()); });
      },
      std::string("cancelled"));
  // The close is bounded by kWsCloseTimeout alone: neither the call's total deadline nor its abort
  // applies to it.
  auto late = optional_sleep_until(Clock::now() + kWsCloseTimeout);
  auto result = co_await (std::move(close) || std::move(late));
  if (result.index() == 1) {
    WELKO_LOG(core::LogLevel::Warn, core::kWsLogTarget, nullptr,
              "welko: websocket close handshake timed out; abandoning socket");
    // The close handshake is abandoned: the shutdown ends the socket's pending operations.
    socket->shutdown();
  }
}

}  // namespace welko::transport::ws
