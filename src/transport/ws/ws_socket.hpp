#pragma once
// WsSocket: the one seam between welko and Boost.Beast's WebSocket client. All Beast code lives in
// ws_socket.cpp (a Beast WebSocket + TLS translation unit costs about 100 s and 1.7 GB to compile;
// callers of this small interface compile in seconds).
//
// Every operation completes by calling its handler on the executor the socket was made with; the
// socket is used from that executor only (one strand). At most one read and one close are pending
// at a time; writes queue behind the one in progress. A pending operation cannot be cancelled
// except terminally: shutdown() closes the TCP connection, and every pending operation then
// completes with an error. Ping and pong frames are answered and dropped inside (they never reach
// a read's handler). A Close frame from the peer or a frame that breaks the protocol completes the
// read at once, whether or not the peer then drops TCP; neither closes the connection (only
// shutdown() and the destruction of the last reference do).
//
// Memory: an operation whose state is lost inside Asio or Beast (one of their handlers threw
// std::bad_alloc, and the operation's handler was destroyed unrun) is not left pending: the socket
// is then closed, and that operation and every other one in progress or started later complete
// with the error kWsOutOfMemory (posted). No operation's handler is ever left uncalled.
//
// TLS ("wss"): peer verification on, host-name verification, SNI, and only the embedded roots
// (tls_roots.hpp); an Asio TLS context verifies nothing by default.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace welko::transport::ws {

// Where and how to open: host, port and target ("/path?query") already split from the URL, and
// header names and values already checked.
struct WsEndpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
};

struct WsRead {
  enum class Kind : std::uint8_t { Text, Binary, Close, Error, End };
  Kind kind = Kind::End;
  std::string data;                         // Text, Binary
  std::optional<std::uint16_t> close_code;  // Close: absent when the frame carried no code
  std::string close_reason;                 // Close
  std::string error;                        // Error: the client's text
};

// The client's text of a failure that memory running out caused: an operation whose state Asio or
// Beast lost when one of its handlers threw std::bad_alloc, or a system call that said ENOMEM.
inline constexpr std::string_view kWsOutOfMemory = "out of memory";

class WsSocket {
 public:
  using OpenHandler = std::function<void(std::string error)>;  // empty on success
  using ReadHandler = std::function<void(WsRead)>;
  // Nothing when the message was written; else why not. A write that fails once the peer has
  // ended the connection gives the peer's words, not its own (Beast then fails every operation
  // with "Operation canceled"): the peer's Close frame when a read has seen one (Kind::Close, as
  // the read gave it), else the connection's first transport failure, seen by a read or a write
  // (Kind::Error with the client's text, a reset for example); otherwise its own error.
  using WriteHandler = std::function<void(std::optional<WsRead> failure)>;
  using CloseHandler = std::function<void()>;

  virtual ~WsSocket() = default;
  // Resolve, connect, TLS handshake when asked, then the WebSocket handshake.
  virtual void async_open(WsEndpoint endpoint, OpenHandler handler) = 0;
  // The next text or binary message, the peer's Close frame, an error, or the end of the stream.
  // After a Close, a further read gives End.
  virtual void async_read(ReadHandler handler) = 0;
  // One text message, written and flushed; after the writes already queued.
  virtual void async_write_text(std::string text, WriteHandler handler) = 0;
  // Sends a Close frame with `code` and `reason` (after the message being written, or between two
  // of its fragments); completes once the frame is written or cannot be, without waiting for the
  // peer's answer (the outcome is not reported).
  virtual void async_close(std::uint16_t code, std::string reason, CloseHandler handler) = 0;
  // Closes the TCP connection at once. Idempotent; never throws (destructors call it).
  virtual void shutdown() noexcept = 0;
};

// A socket not yet open, bound to `executor`.
std::shared_ptr<WsSocket> make_ws_socket(boost::asio::any_io_executor executor, bool tls);

}  // namespace welko::transport::ws
