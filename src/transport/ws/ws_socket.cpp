// The only translation unit that includes Boost.Beast's WebSocket and SSL headers.
#include "transport/ws/ws_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>

#include "transport/http/tls_roots.hpp"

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

std::string message_of(const beast::error_code& ec) { return ec.message(); }

template <class Stream>
class BeastSocket final : public WsSocket,
                          public std::enable_shared_from_this<BeastSocket<Stream>> {
 public:
  template <class... Args>
  explicit BeastSocket(asio::any_io_executor ex, Args&&... args)
      : resolver_(ex), ws_(std::forward<Args>(args)...) {}

  void async_open(WsEndpoint endpoint, OpenHandler handler) override {
    endpoint_ = std::move(endpoint);
    auto self = this->shared_from_this();
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self, handler = std::move(handler)](
                                beast::error_code ec, tcp::resolver::results_type results) mutable {
                              if (ec) return handler(message_of(ec));
                              beast::get_lowest_layer(self->ws_).async_connect(
                                  results,
                                  [self, handler = std::move(handler)](
                                      beast::error_code ec2, const tcp::endpoint&) mutable {
                                    if (ec2) return handler(message_of(ec2));
                                    self->after_connect(std::move(handler));
                                  });
                            });
  }

  void async_read(ReadHandler handler) override {
    auto self = this->shared_from_this();
    buffer_.clear();
    ws_.async_read(buffer_,
                   [self, handler = std::move(handler)](beast::error_code ec, std::size_t) mutable {
                     WsRead r;
                     if (!ec) {
                       r.kind = self->ws_.got_text() ? WsRead::Kind::Text : WsRead::Kind::Binary;
                       r.data = beast::buffers_to_string(self->buffer_.data());
                     } else if (ec == websocket::error::closed) {
                       r.kind = WsRead::Kind::Close;
                       const auto& reason = self->ws_.reason();
                       if (reason.code != websocket::close_code::none) {
                         r.close_code = static_cast<std::uint16_t>(reason.code);
                       }
                       r.close_reason = std::string(reason.reason.data(), reason.reason.size());
                     } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
                                ec == asio::ssl::error::stream_truncated) {
                       r.kind = WsRead::Kind::End;
                     } else {
                       r.kind = WsRead::Kind::Error;
                       r.error = message_of(ec);
                     }
                     handler(std::move(r));
                   });
  }

  void async_write_text(std::string text, WriteHandler handler) override {
    auto self = this->shared_from_this();
    auto owned = std::make_shared<std::string>(std::move(text));
    ws_.text(true);
    ws_.async_write(asio::buffer(*owned), [self, owned, handler = std::move(handler)](
                                              beast::error_code ec, std::size_t) mutable {
      handler(ec ? message_of(ec) : std::string());
    });
  }

  void async_close(std::uint16_t code, std::string reason, CloseHandler handler) override {
    auto self = this->shared_from_this();
    websocket::close_reason cr(static_cast<websocket::close_code>(code));
    cr.reason = std::move(reason);
    ws_.async_close(cr,
                    [self, handler = std::move(handler)](beast::error_code) mutable { handler(); });
  }

  void shutdown() override {
    beast::error_code ec;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void after_connect(OpenHandler handler) {
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      auto& tls = ws_.next_layer();
      // SNI, and the name the certificate must carry.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str())) {
        return handler("TLS: cannot set the server name");
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
      auto self = this->shared_from_this();
      tls.async_handshake(asio::ssl::stream_base::client,
                          [self, handler = std::move(handler)](beast::error_code ec) mutable {
                            if (ec) return handler(message_of(ec));
                            self->websocket_handshake(std::move(handler));
                          });
    } else {
      websocket_handshake(std::move(handler));
    }
  }

  void websocket_handshake(OpenHandler handler) {
    // Beast's own time-outs would close the socket behind our deadlines; the caller bounds every
    // wait itself.
    websocket::stream_base::timeout t =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.idle_timeout = websocket::stream_base::none();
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
    std::string host = endpoint_.host;
    const bool default_port =
        (endpoint_.tls && endpoint_.port == "443") || (!endpoint_.tls && endpoint_.port == "80");
    if (!default_port) host += ":" + endpoint_.port;
    auto self = this->shared_from_this();
    ws_.async_handshake(host, endpoint_.target,
                        [self, handler = std::move(handler)](beast::error_code ec) mutable {
                          handler(ec ? message_of(ec) : std::string());
                        });
  }

  tcp::resolver resolver_;
  Stream ws_;
  beast::flat_buffer buffer_;
  WsEndpoint endpoint_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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
    asio::post(ex_, [h = std::move(handler)]() mutable { h("not open"); });
  }
  void async_close(std::uint16_t, std::string, CloseHandler handler) override {
    asio::post(ex_, std::move(handler));
  }
  void shutdown() override {}

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<WsSocket> make_ws_socket(boost::asio::any_io_executor executor, bool tls) {
  if (tls) {
    asio::ssl::context* ctx = tls_context();
    if (ctx == nullptr) return std::make_shared<NoTlsSocket>(executor);
    return std::make_shared<BeastSocket<TlsStream>>(executor, executor, *ctx);
  }
  return std::make_shared<BeastSocket<PlainStream>>(executor, executor);
}

}  // namespace welko::transport::ws
