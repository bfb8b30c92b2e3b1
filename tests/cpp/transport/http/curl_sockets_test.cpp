// The engine's connection reuse against hostile servers: bytes a server sends on an idle pooled
// connection are never read as a later call's answer, and a request that went out on a reused
// connection is never sent again behind the caller's back.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/http_client_cases.hpp"
#include "support/mock_server.hpp"
#include "support/run_coro.hpp"
#include "transport/http/curl_sockets.hpp"
#include "transport/http/http_client.hpp"
#include "transport/request/send_json.hpp"

namespace welko::transport {
namespace {

namespace asio = boost::asio;
using core::Result;
using testing::direct_client;
using testing::MockServer;

// Sends a GET and reads the whole body; a body failure becomes the result's error.
Result<std::string> fetch(const std::shared_ptr<HttpClient>& client, const std::string& url) {
  return testing::run_coro(testing::fetch_body(client, url));
}

TEST(CurlEngine, UnrequestedBytesOnAPooledConnectionAreNeverAnAnswer) {
  struct Case {
    const char* name;
    const char* extra;
    int extra_delay_ms;
    const char* framing;  // how the first reply's body is sent
    // Whether the dirty connection must be seen replaced. libcurl drops bytes that arrive in the
    // same read as a chunked reply's last chunk; the connection is then clean again.
    bool replaced = true;
  };
  const char* kExtraResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEXTRA";
  const char* kLength = R"("body":"first")";
  const char* kChunked = R"("chunks":[{"data":"fir"},{"data":"st"}])";
  const Case cases[] = {
      {"a whole extra response, while idle", kExtraResponse, 100, kLength},
      {"a whole extra response, right behind the reply", kExtraResponse, 0, kLength},
      {"after a chunked reply, while idle", kExtraResponse, 100, kChunked},
      {"right behind a chunked reply", kExtraResponse, 0, kChunked, false},
      {"stray bytes", "garbage\r\n", 100, kLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockServer srv;
    auto client = direct_client();
    srv.enqueue(std::string("{") + c.framing + R"(,"extra":)" +
                boost::json::serialize(boost::json::value(c.extra)) + R"(,"extra_delay_ms":)" +
                std::to_string(c.extra_delay_ms) + "}");
    srv.enqueue(R"({"body":"second"})");
    srv.enqueue(R"({"body":"third"})");
    auto a = fetch(client, srv.url() + "/a");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, "first");
    // The extra bytes are in while the connection is idle in the pool.
    ASSERT_EQ(srv.wait_sent(1), 1);
    auto b = fetch(client, srv.url() + "/b");
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*b, "second");
    auto c3 = fetch(client, srv.url() + "/c");
    ASSERT_TRUE(c3.ok()) << c3.error().message();
    EXPECT_EQ(*c3, "third");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The dirty connection was not used again.
    if (c.replaced) {
      EXPECT_NE(reqs[1].at("connection"), reqs[0].at("connection"));
    }
  }
}

TEST(CurlEngine, ARequestThatWentOutOnAReusedConnectionIsSentOnce) {
  struct Case {
    const char* name;
    const char* dropped;  // how the server treats the second request
  };
  const Case cases[] = {
      {"closed without an answer", R"({"no_response":true,"after":"close"})"},
      {"reset without an answer", R"({"no_response":true,"after":"reset"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockServer srv;
    srv.enqueue(R"({"body":"{}"})");
    srv.enqueue(c.dropped);
    srv.enqueue(R"({"body":"{\"resent\":true}"})");
    RetryConfig no_retry;
    no_retry.max_retries = 0;
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = srv.url() + "/v1/x";
    request.body = JsonBody{boost::json::object{{"a", 1}}};
    auto first = testing::run_coro(send_json(request, no_retry, kOpenAiErrorPaths));
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto second = testing::run_coro(send_json(request, no_retry, kOpenAiErrorPaths));
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_EQ(second.error().kind(), core::ErrorKind::ApiCall);
      EXPECT_TRUE(second.error().api()->is_retryable);
    }
    srv.wait_requests(3, 500);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].at("connection"), reqs[0].at("connection"));  // it was a reused connection

    // With one retry allowed the retry loop sends it again, as a counted attempt.
    RetryConfig one_retry;
    one_retry.max_retries = 1;
    one_retry.initial_delay = std::chrono::milliseconds(1);
    srv.clear();
    srv.enqueue(R"({"body":"{}"})");
    srv.enqueue(c.dropped);
    srv.enqueue(R"({"body":"{\"resent\":true}"})");
    ASSERT_TRUE(testing::run_coro(send_json(request, one_retry, kOpenAiErrorPaths)).ok());
    auto third = testing::run_coro(send_json(request, one_retry, kOpenAiErrorPaths));
    ASSERT_TRUE(third.ok()) << third.error().message();
    EXPECT_EQ(third->body, R"({"resent":true})");
  }
}

// A socket watch is kept registered between transfers only for a socket we opened: libcurl's
// threaded resolver opens and closes a socket pair of its own with no word to us, and a watch kept
// for one of them was later re-armed for a new pair with the same number, whose registration had
// gone with the old one (a read wait that never fires).
TEST(SocketTracking, OnlyOpenSocketsOfOursAreOurs) {
  curl_sockaddr address{};
  address.family = AF_INET;
  address.socktype = SOCK_STREAM;
  address.protocol = 0;
  const curl_socket_t ours = curl::on_open_socket(nullptr, CURLSOCKTYPE_IPCXN, &address);
  ASSERT_GE(ours, 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(curl::is_open_socket_of_ours(ours));
  EXPECT_FALSE(curl::is_open_socket_of_ours(pair[0]));  // opened by someone else (the resolver)
  EXPECT_FALSE(curl::is_open_socket_of_ours(-1));
  EXPECT_FALSE(curl::is_open_socket_of_ours(curl::kTrackedSockets));
  curl::close_socket(ours);
  EXPECT_FALSE(curl::is_open_socket_of_ours(ours));
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace welko::transport
