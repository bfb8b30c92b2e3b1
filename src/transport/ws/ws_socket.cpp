// The only translation unit that includes Boost.Beast's WebSocket and SSL headers.
#include "transport/ws/ws_socket.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/associator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <deque>
#include <type_traits>

#include "transport/http/tls_roots.hpp"
#include "transport/ws/host_lookup.hpp"

namespace welko::transport::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// One verifying client context for the process; nullptr when the embedded roots cannot be loaded
// (every wss connect then fails rather than trusting anything).
asio::ssl::context* tls_context() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_peer);
    if (!install_embedded_roots(c->native_handle())) {
      delete c;
      return static_cast<asio::ssl::context*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

// The client's text of a failure; kWsOutOfMemory for the system's "no memory" (ENOMEM, and
// getaddrinfo's EAI_MEMORY, which Asio reads as the same).
std::string message_of(const beast::error_code& ec) {
  if (ec == asio::error::no_memory) return std::string(kWsOutOfMemory);
  return ec.message();
}

// Follows the client's frames in the bytes written (header of 2 bytes, an extended length of 2 or
// 8, a 4-byte mask, the payload) and calls `on_close` once a Close frame has been written whole.
// Beast tells nothing between writing its Close and reading the peer's answer; this is how
// ws_close learns that its frame is out without waiting for that answer.
class FrameFollower {
 public:
  std::function<void()> on_close;

  // From the first byte after the opening handshake (before it, the bytes are HTTP).
  void start() { started_ = true; }

  void wrote(const std::uint8_t* p, std::size_t n) {
    if (!started_) return;
    while (n > 0) {
      if (head_size_ < head_need_) {
        const std::size_t take = std::min(n, head_need_ - head_size_);
        std::memcpy(head_ + head_size_, p, take);
        head_size_ += take;
        p += take;
        n -= take;
        if (head_size_ == 2) {
          const unsigned len7 = head_[1] & 0x7fu;
          head_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80u) ? 4 : 0);
        }
        if (head_size_ == head_need_) {
          payload_left_ = head_[1] & 0x7fu;
          const std::size_t ext = payload_left_ == 126 ? 2 : payload_left_ == 127 ? 8 : 0;
          if (ext != 0) {
            payload_left_ = 0;
            for (std::size_t i = 0; i < ext; ++i)
              payload_left_ = (payload_left_ << 8) | head_[2 + i];
          }
          if (payload_left_ == 0) frame_done();
        }
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, payload_left_));
      p += take;
      n -= take;
      payload_left_ -= take;
      if (payload_left_ == 0) frame_done();
    }
  }

 private:
  void frame_done() {
    const bool close = (head_[0] & 0x0fu) == 0x8u;
    head_size_ = 0;
    head_need_ = 2;
    if (close && on_close) on_close();
  }

  bool started_ = false;
  std::uint8_t head_[14] = {};
  std::size_t head_size_ = 0;
  std::size_t head_need_ = 2;
  std::uint64_t payload_left_ = 0;
};

// The first failure of a connection's transport, as TappedStream sees its reads and writes.
struct FailureNote {
  std::string first;

  void saw(const beast::error_code& ec) {
    if (!ec || !first.empty()) return;
    if (ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
      return;
    }
    first = message_of(ec);
  }
};

// A read's or write's completion handler that notes a failure first. Its executor, allocator and
// cancellation slot are those of the handler it wraps (below).
template <class Handler>
struct Noted {
  Handler handler;
  FailureNote* note;

  void operator()(beast::error_code ec, std::size_t n) {
    note->saw(ec);
    std::move(handler)(ec, n);
  }
};

// A write's completion handler that shows the bytes written to the follower first. Its
// executor, allocator and cancellation slot are those of the handler it wraps (below).
template <class Handler, class Buffers>
struct Written {
  Handler handler;
  Buffers buffers;
  FrameFollower* frames;

  void operator()(beast::error_code ec, std::size_t n) {
    std::size_t left = n;
    for (auto it = asio::buffer_sequence_begin(buffers);
         left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      const std::size_t take = std::min(left, b.size());
      frames->wrote(static_cast<const std::uint8_t*>(b.data()), take);
      left -= take;
    }
    std::move(handler)(ec, n);
  }
};

}  // namespace
}  // namespace welko::transport::ws

namespace boost::asio {
template <template <class, class> class Associator, class Handler, class Default>
struct associator<Associator, welko::transport::ws::Noted<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const welko::transport::ws::Noted<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const welko::transport::ws::Noted<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};
template <template <class, class> class Associator, class Handler, class Buffers, class Default>
struct associator<Associator, welko::transport::ws::Written<Handler, Buffers>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const welko::transport::ws::Written<Handler, Buffers>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const welko::transport::ws::Written<Handler, Buffers>& h,
                  const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};
}  // namespace boost::asio

namespace welko::transport::ws {
namespace {

// The layer right under Beast's WebSocket stream: reads pass through, writes are followed frame
// by frame, and the connection ends its own way (teardown below).
template <class Next>
class TappedStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit TappedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  FrameFollower& frames() noexcept { return frames_; }

  // The client's text of the first failure of the connection itself (a reset, for example), seen
  // by a read or a write; empty while there is none. The end of the peer's stream and a cancelled
  // operation are not failures.
  const std::string& first_failure() const noexcept { return failures_.first; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_read_some(
              b, Noted<std::decay_t<decltype(handler)>>{std::move(handler), &failures_});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_write_some(
              b, Written<Noted<std::decay_t<decltype(handler)>>, Buffers>{
                     Noted<std::decay_t<decltype(handler)>>{std::move(handler), &failures_}, b,
                     &frames_});
        },
        token, buffers);
  }

 private:
  Next next_;
  FrameFollower frames_;
  FailureNote failures_;
};

// Beast ends a connection after a Close or a protocol error with a teardown that waits for the
// peer to drop TCP: a peer that kept it open held the read for ever, and a peer that reset it
// replaced the protocol's own error with the reset. A failed receive does not end the connection
// here; the session drops it when it is done (found by Beast through argument lookup).
template <class Next>
void teardown(beast::role_type, TappedStream<Next>&, beast::error_code& ec) {
  ec = {};
}
template <class Next, class Handler>
void async_teardown(beast::role_type, TappedStream<Next>& stream, Handler&& handler) {
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

template <class Stream>
class BeastSocket final : public WsSocket,
                          public std::enable_shared_from_this<BeastSocket<Stream>> {
 public:
  template <class... Args>
  explicit BeastSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  void async_open(WsEndpoint endpoint, OpenHandler handler) override {
    open_handler_ = std::move(handler);
    if (lost_) return post_lost();
    endpoint_ = std::move(endpoint);
    async_lookup(endpoint_.host, endpoint_.port, ws_.get_executor(),
                 [g = guard()](beast::error_code ec, tcp::resolver::results_type results) mutable {
                   auto self = g.take();
                   // A lost operation has failed the open already: no connection is started for it.
                   if (self->lost_) return;
                   // Shut down while the name was looked up: no connection either (connecting would
                   // open the closed socket again).
                   if (self->shut_) ec = asio::error::operation_aborted;
                   if (ec) return self->finish_open(message_of(ec));
                   beast::get_lowest_layer(self->ws_).async_connect(
                       results,
                       [g = self->guard()](beast::error_code ec2, const tcp::endpoint&) mutable {
                         auto self = g.take();
                         if (self->lost_) return;
                         if (ec2) return self->finish_open(message_of(ec2));
                         self->after_connect();
                       });
                 });
  }

  void async_read(ReadHandler handler) override {
    read_handler_ = std::move(handler);
    if (lost_) return post_lost();
    if (peer_closed_) {
      // The Close was reported while Beast's read still answers it: no second read on the stream.
      WsRead end;
      asio::post(ws_.get_executor(),
                 [self = this->shared_from_this(), end]() mutable { self->finish_read(end); });
      return;
    }
    buffer_.clear();
    ws_.async_read(buffer_, [g = guard()](beast::error_code ec, std::size_t) mutable {
      auto self = g.take();
      WsRead r;
      if (!ec) {
        r.kind = self->ws_.got_text() ? WsRead::Kind::Text : WsRead::Kind::Binary;
        r.data = beast::buffers_to_string(self->buffer_.data());
      } else if (ec == websocket::error::closed) {
        r = self->close_read();
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                 ec == asio::ssl::error::stream_truncated) {
        r.kind = WsRead::Kind::End;
      } else {
        r.kind = WsRead::Kind::Error;
        r.error = message_of(ec);
      }
      self->finish_read(std::move(r));
    });
  }

  void async_write_text(std::string text, WriteHandler handler) override {
    // A send abandoned by its caller may still be writing: Beast takes one write at a time.
    writes_.push_back(PendingWrite{std::move(text), std::move(handler)});
    if (lost_) return post_lost();
    if (writes_.size() == 1) write_front();
  }

  void async_close(std::uint16_t code, std::string reason, CloseHandler handler) override {
    close_handler_ = std::move(handler);
    if (lost_) return post_lost();
    std::weak_ptr<BeastSocket> weak = this->shared_from_this();
    ws_.next_layer().frames().on_close = [weak] {
      // Called from inside a write's completion: finish after Beast has taken its own turn.
      if (auto self = weak.lock()) {
        asio::post(self->ws_.get_executor(), [self] { self->finish_close(); });
      }
    };
    websocket::close_reason cr(static_cast<websocket::close_code>(code));
    cr.reason = std::move(reason);
    // Completes once the peer has answered (or at once when the stream has already ended);
    // whichever of this and the frame going out comes first ends the close.
    ws_.async_close(cr, [g = guard()](beast::error_code) mutable { g.take()->finish_close(); });
  }

  void shutdown() noexcept override {
    beast::error_code ec;
    shut_ = true;  // a lookup in progress ends on its own, and starts no connection
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  struct PendingWrite {
    std::string text;
    WriteHandler handler;
  };

  // Held by the completion handler of every operation handed to Asio or Beast, in place of the
  // socket's own reference. An operation whose state is lost (a handler inside Asio or Beast
  // threw, for lack of memory: the handler is destroyed unrun) drops its guard still holding the
  // socket, and the socket learns of it: see op_lost. Move-only; a completion takes the socket out
  // first, so that a guard that ran says nothing.
  class LossGuard {
   public:
    explicit LossGuard(std::shared_ptr<BeastSocket> self) noexcept : self_(std::move(self)) {}
    LossGuard(LossGuard&&) noexcept = default;
    LossGuard& operator=(LossGuard&&) = delete;
    ~LossGuard() {
      if (self_) self_->op_lost();
    }
    std::shared_ptr<BeastSocket> take() noexcept { return std::move(self_); }

   private:
    std::shared_ptr<BeastSocket> self_;
  };

  LossGuard guard() { return LossGuard(this->shared_from_this()); }

  // An operation was lost: whatever thread its state was dropped on, the socket's state is only
  // touched on its executor. Never throws (called from a destructor); with no memory to post, the
  // waiters stay as they are, and their callers' deadlines bound them.
  void op_lost() noexcept {
    try {
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->fail_lost(); });
    } catch (...) {
    }
  }

  // The socket cannot be trusted after a lost operation (Beast may hold one of its internal locks
  // for good): it is closed, every operation in progress fails with kWsOutOfMemory, and every later
  // one fails the same way at once.
  void fail_lost() {
    if (lost_) return;
    lost_ = true;
    shutdown();
    fail_pending();
  }

  void post_lost() {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->fail_pending(); });
  }

  void fail_pending() {
    WsRead failure;
    failure.kind = WsRead::Kind::Error;
    failure.error = kWsOutOfMemory;
    finish_open(std::string(kWsOutOfMemory));
    finish_read(failure);
    std::deque<PendingWrite> writes;
    writes.swap(writes_);
    for (auto& w : writes) w.handler(failure);
    finish_close();
  }

  WsRead close_read() const {
    WsRead r;
    r.kind = WsRead::Kind::Close;
    const auto& reason = ws_.reason();
    if (reason.code != websocket::close_code::none) {
      r.close_code = static_cast<std::uint16_t>(reason.code);
    }
    r.close_reason = std::string(reason.reason.data(), reason.reason.size());
    return r;
  }

  void finish_open(std::string error) {
    if (!open_handler_) return;
    OpenHandler h = std::move(open_handler_);
    open_handler_ = nullptr;
    h(std::move(error));
  }

  void finish_read(WsRead r) {
    if (!read_handler_) return;
    ReadHandler h = std::move(read_handler_);
    read_handler_ = nullptr;
    h(std::move(r));
  }

  void finish_close() {
    if (!close_handler_) return;
    CloseHandler h = std::move(close_handler_);
    close_handler_ = nullptr;
    h();
  }

  void write_front() {
    ws_.text(true);
    ws_.async_write(asio::buffer(writes_.front().text),
                    [g = guard()](beast::error_code ec, std::size_t) mutable {
                      auto self = g.take();
                      // A lost operation has failed every queued write already.
                      if (self->writes_.empty()) return;
                      WriteHandler h = std::move(self->writes_.front().handler);
                      self->writes_.pop_front();
                      if (!self->writes_.empty()) self->write_front();
                      if (!ec) return h(std::nullopt);
                      h(self->write_failure(ec));
                    });
  }

  WsRead write_failure(const beast::error_code& ec) const {
    if (peer_closed_) return close_read();
    WsRead r;
    r.kind = WsRead::Kind::Error;
    const std::string& first = ws_.next_layer().first_failure();
    r.error = first.empty() ? message_of(ec) : first;
    return r;
  }

  void after_connect() {
    if constexpr (kTls) {
      auto& tls = ws_.next_layer().next_layer();
      // SNI, and the name the certificate must carry.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str())) {
        return finish_open("TLS: cannot set the server name");
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
      tls.async_handshake(asio::ssl::stream_base::client,
                          [g = guard()](beast::error_code ec) mutable {
                            auto self = g.take();
                            if (self->lost_) return;
                            if (ec) return self->finish_open(message_of(ec));
                            self->websocket_handshake();
                          });
    } else {
      websocket_handshake();
    }
  }

  void websocket_handshake() {
    // Beast's own time-outs (30 s for the handshake) would close the socket behind our deadlines;
    // the caller bounds every wait itself.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::decorator(
        [headers = endpoint_.headers,
         protocols = endpoint_.subprotocols](websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.insert(name, value);
          if (!protocols.empty()) {
            std::string joined;
            for (const auto& p : protocols) {
              if (!joined.empty()) joined += ", ";
              joined += p;
            }
            req.set(beast::http::field::sec_websocket_protocol, joined);
          }
        }));
    ws_.read_message_max(64u * 1024u * 1024u);
    // A Close is reported as soon as it is read: Beast would first answer it and wait for the
    // peer to drop TCP. Its read goes on answering in the background; what it gives is dropped.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      peer_closed_ = true;
      finish_read(close_read());
    });
    std::string host = endpoint_.host;
    const bool default_port =
        (endpoint_.tls && endpoint_.port == "443") || (!endpoint_.tls && endpoint_.port == "80");
    if (!default_port) host += ":" + endpoint_.port;
    ws_.async_handshake(host, endpoint_.target, [g = guard()](beast::error_code ec) mutable {
      auto self = g.take();
      if (!ec) self->ws_.next_layer().frames().start();
      self->finish_open(ec ? message_of(ec) : std::string());
    });
  }

  static constexpr bool kTls = !std::is_same_v<
      std::remove_cvref_t<decltype(std::declval<Stream&>().next_layer().next_layer())>,
      beast::tcp_stream>;

  Stream ws_;
  beast::flat_buffer buffer_;
  WsEndpoint endpoint_;
  OpenHandler open_handler_;         // the open in progress; empty once answered
  ReadHandler read_handler_;         // the read in progress; empty once answered
  bool peer_closed_ = false;         // a Close was read and reported
  bool lost_ = false;                // an operation was lost: see fail_lost
  bool shut_ = false;                // shutdown() was called
  std::deque<PendingWrite> writes_;  // the front one is being written
  CloseHandler close_handler_;       // the close in progress; empty once answered
};

using PlainStream = websocket::stream<TappedStream<beast::tcp_stream>>;
using TlsStream = websocket::stream<TappedStream<beast::ssl_stream<beast::tcp_stream>>>;

// A TLS socket whose context could not be built: every open fails (posted, like a real failure).
class NoTlsSocket final : public WsSocket {
 public:
  explicit NoTlsSocket(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void async_open(WsEndpoint, OpenHandler handler) override {
    asio::post(ex_, [h = std::move(handler)]() mutable { h("TLS roots could not be loaded"); });
  }
  void async_read(ReadHandler handler) override {
    asio::post(ex_, [h = std::move(handler)]() mutable {
      WsRead r;
      r.kind = WsRead::Kind::Error;
      r.error = "not open";
      h(std::move(r));
    });
  }
  void async_write_text(std::string, WriteHandler handler) override {
    asio::post(ex_, [h = std::move(handler)]() mutable {
      WsRead r;
      r.kind = WsRead::Kind::Error;
      r.error = "not open";
      h(std::move(r));
    });
  }
  void async_close(std::uint16_t, std::string, CloseHandler handler) override {
    asio::post(ex_, std::move(handler));
  }
  void shutdown() noexcept override {}

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<WsSocket> make_ws_socket(boost::asio::any_io_executor executor, bool tls) {
  if (tls) {
    asio::ssl::context* ctx = tls_context();
    if (ctx == nullptr) return std::make_shared<NoTlsSocket>(executor);
    return std::make_shared<BeastSocket<TlsStream>>(executor, *ctx);
  }
  return std::make_shared<BeastSocket<PlainStream>>(executor);
}

}  // namespace welko::transport::ws
