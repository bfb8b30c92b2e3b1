#pragma once
// Test helper: a WebSocket server written by hand on a plain TCP socket, for what a well-behaved
// server never does (a Close frame with the connection kept open, a frame no client may accept, a
// Close never answered, a peer that stops reading). It accepts one connection, answers the
// upgrade unless told not to, then runs the test's script on its own thread.
//
//   RawWsPeer peer([](RawWsPeer& p) { p.send_frame(0x88, close_payload(1000, "done")); p.hold();
//   });
//   ... ws_connect(peer.url(), ...) ...
//
// The destructor wakes a script waiting in hold(), drops the connection and joins the thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "core/text/base64.hpp"

namespace welko::testing {

class RawWsPeer {
 public:
  using Script = std::function<void(RawWsPeer&)>;

  struct Options {
    bool answer_upgrade = true;  // false: accept TCP, read the request, never answer
    int receive_buffer = 0;      // SO_RCVBUF of the accepted socket when not 0 (a slow reader)
  };

  explicit RawWsPeer(Script script) : RawWsPeer(Options{}, std::move(script)) {}
  RawWsPeer(Options options, Script script) : options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (options_.receive_buffer > 0) {
      // Set before listen: the accepted socket inherits it, and the window is sized from it.
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
                   sizeof options_.receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("RawWsPeer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { run(script); });
  }

  ~RawWsPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url(std::string_view path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // --- For the script, on the peer's thread ---

  // One unmasked frame: `first` is the FIN/RSV/opcode byte as sent.
  void send_frame(std::uint8_t first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
      out += static_cast<char>(payload.size());
    } else {
      out += static_cast<char>(126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xff);
    }
    out += payload;
    send_raw(out);
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  struct Frame {
    std::uint8_t opcode = 0;
    bool fin = false;
    std::string payload;  // unmasked
  };
  // The next frame from the client; nullopt when the connection ends or the test is over.
  std::optional<Frame> read_frame() {
    std::string head;
    if (!read_exact(head, 2)) return std::nullopt;
    Frame f;
    f.opcode = static_cast<std::uint8_t>(head[0]) & 0x0f;
    f.fin = (static_cast<std::uint8_t>(head[0]) & 0x80) != 0;
    std::uint64_t len = static_cast<std::uint8_t>(head[1]) & 0x7f;
    const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    std::string more;
    if (!read_exact(more, ext + 4)) return std::nullopt;
    if (ext != 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<std::uint8_t>(more[i]);
    }
    if (!read_exact(f.payload, static_cast<std::size_t>(len))) return std::nullopt;
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= more[ext + i % 4];
    return f;
  }

  // The next message, its fragments joined (fin is true unless the connection ended mid-message).
  std::optional<Frame> read_message() {
    auto first = read_frame();
    if (!first) return std::nullopt;
    while (!first->fin) {
      auto more = read_frame();
      if (!more) break;
      first->payload += more->payload;
      first->fin = more->fin;
    }
    return first;
  }

  // Waits until the test ends or the client closes or resets the connection; true in the latter
  // case (the client dropped the connection before the test was over).
  bool hold() {
    while (!stop_) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char c;
        if (::recv(conn_, &c, 1, MSG_PEEK) <= 0) return true;
        if (!discard_) return false;  // data arrived: let the script read it
        ::recv(conn_, &c, 1, 0);
      }
    }
    return false;
  }
  // Makes hold() consume whatever arrives (it otherwise returns when data is ready).
  void discard_while_holding() { discard_ = true; }

  // Ends the connection with a TCP reset.
  void reset() {
    linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(conn_);
    conn_ = -1;
  }

  bool stopping() const { return stop_; }

 private:
  void run(const Script& script) {
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!read_some(request)) return finish();
    }
    if (!options_.answer_upgrade) {
      hold();
      return finish();
    }
    std::string key;
    constexpr std::string_view kName = "sec-websocket-key:";
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find(kName); at != std::string::npos) {
      auto from = request.find_first_not_of(' ', at + kName.size());
      key = request.substr(from, request.find("\r\n", from) - from);
    }
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    send_raw(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        core::base64_encode(digest, sizeof digest) + "\r\n\r\n");
    script(*this);
    finish();
  }

  void finish() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  // Appends what one recv gives; false at the end, on an error, or when the test is over and
  // nothing more has arrived. Bytes already here are read even after the test is over: checking
  // the flag first left a Close that the client wrote just before the test ended unread.
  bool read_some(std::string& out) {
    char buf[65536];
    for (;;) {
      // Loaded before the poll: a poll that starts after the test ended still sees every byte
      // that arrived before it ended.
      const bool over = stop_;
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, over ? 0 : 20) <= 0) {
        if (over) return false;
        continue;
      }
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  bool read_exact(std::string& out, std::size_t n) {
    while (pending_.size() < n) {
      if (!read_some(pending_)) return false;
    }
    out.assign(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }

  Options options_;
  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  bool discard_ = false;
  std::string pending_;
  std::thread thread_;
};

// The payload of a Close frame with `code` and `reason`.
inline std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out += reason;
  return out;
}

}  // namespace welko::testing
