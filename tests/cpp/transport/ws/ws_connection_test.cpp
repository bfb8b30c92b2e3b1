/*
 * Tests the pure helpers around a WebSocket connection. parse_ws_url splits a URL into TLS flag,
 * host, port and request target, and refuses URLs that cannot name a handshake. check_ws_headers
 * applies HTTP's header rules under a WS-specific message prefix. The deadline checks refuse a
 * timeout too large for the clock before any connect, and each table case runs under SCOPED_TRACE
 * so a failure names its input.
 */
#include "transport/ws/ws_connection.hpp"

#include <gtest/gtest.h>

#include "support/run_coro.hpp"

namespace welko::transport::ws {
namespace {

TEST(WsUrl, SplitsHandshakeTargets) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  // Defaults shown here: wss means port 443, ws means 80, a missing path becomes "/", and an IPv6
  // literal's brackets are stripped from the host.
  const Case cases[] = {
      {"wss://api.openai.com/v1/realtime?intent=transcription", true, "api.openai.com", "443",
       "/v1/realtime?intent=transcription"},
      {"ws://127.0.0.1:8080/v1/realtime?intent=transcription", false, "127.0.0.1", "8080",
       "/v1/realtime?intent=transcription"},
      {"ws://host", false, "host", "80", "/"},
      {"ws://[::1]:9/x", false, "::1", "9", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(WsUrl, RefusesWhatCannotBeAHandshake) {
  // Refused in turn: no scheme, a non-WebSocket scheme, an empty host, userinfo, a space inside
  // the authority, and the empty string.
  for (const char* url : {"api.openai.com/v1/realtime", "https://x/y", "ws:///path", "ws://u:p@h/",
                          "ws://h /x", ""}) {
    SCOPED_TRACE(url);
    auto u = parse_ws_url(url);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().kind(), core::ErrorKind::InvalidArgument);
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(u.error().message().rfind("invalid WebSocket URL: ", 0), 0u) << u.error().message();
  }
}

TEST(WsHeaders, SameChecksAsHttp) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // A tab inside a value, token punctuation in a name and an empty value all pass.
  EXPECT_TRUE(check_ws_headers(H{{"Authorization", "Bearer k\tx"}, {"X-A!#$%", ""}}).ok());
  struct Case {
    H headers;
    const char* message;
  };
  const Case cases[] = {
      {{{"X A", "1"}}, "invalid WS header name X A: invalid HTTP header name"},
      {{{"", "1"}}, "invalid WS header name : invalid HTTP header name"},
      {{{"X:A", "1"}}, "invalid WS header name X:A: invalid HTTP header name"},
      {{{"X-A", "1\r\nX-B: 2"}}, "invalid WS header value for X-A: failed to parse header value"},
      {{{"X-A", std::string("a\0b", 3)}},
       "invalid WS header value for X-A: failed to parse header value"},
      {{{"X-A", "a\x7f"}}, "invalid WS header value for X-A: failed to parse header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = check_ws_headers(c.headers);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), core::ErrorKind::InvalidArgument);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(WsDeadlines, ATimeOutTooLargeForTheClockIsRefusedBeforeConnecting) {
  // Port 9 on loopback has no listener: a connect attempt would fail as "websocket connect failed".
  core::TimeoutConfiguration t;
  t.chunk_ms = UINT64_MAX;
  auto r = welko::testing::run_coro(ws_connect("ws://127.0.0.1:9/", {}, {}, t, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::fmt_core_error(r.error()),
            "invalid argument: timeout value 18446744073709551615ms is too large");
}

TEST(WsDeadlines, OptionalDeadlineIsCheckedArithmetic) {
  EXPECT_FALSE(optional_deadline(std::nullopt));
  // UINT64_MAX milliseconds cannot be added to now without overflow, so it gives no deadline, as
  // no timeout does.
  EXPECT_FALSE(optional_deadline(UINT64_MAX));
  auto d = optional_deadline(1000);
  ASSERT_TRUE(d);
  EXPECT_GT(*d, Clock::now());
}

}  // namespace
}  // namespace welko::transport::ws
