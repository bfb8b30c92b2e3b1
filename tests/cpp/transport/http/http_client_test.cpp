// The libcurl client against a real local server: wire format of requests, response heads, body
// streaming, backpressure, cancellation and connection reuse.

#include "transport/http/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <thread>

#include "core/runtime/block_on.hpp"
#include "support/http_client_cases.hpp"
#include "support/mock_server.hpp"
#include "support/run_coro.hpp"
#include "transport/http/response_headers.hpp"

namespace welko::transport {
namespace {

namespace asio = boost::asio;
using core::Result;
using testing::direct_client;
using testing::get;
using testing::MockServer;

struct Fetched {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;
  std::optional<core::CoreError> body_error;
};

// Sends and reads the whole body.
Result<Fetched> fetch(std::shared_ptr<HttpClient> client, HttpRequest request) {
  return testing::run_coro([](std::shared_ptr<HttpClient> client,
                              HttpRequest request) -> asio::awaitable<Result<Fetched>> {
    auto built = build_request(client, request);
    if (!built.ok()) co_return built.error();
    auto resp = co_await send_request(std::move(*built));
    if (!resp.ok()) co_return resp.error();
    Fetched out;
    out.status = resp->status;
    out.headers = resp->headers;
    while (auto item = co_await resp->body->next()) {
      if (!item->ok()) {
        out.body_error = item->error();
        continue;
      }
      out.body += item->value();
    }
    co_return out;
  }(std::move(client), std::move(request)));
}

TEST(HttpClient, RequestsAreSentAsGivenAndHeadsReadBack) {
  MockServer srv;
  srv.enqueue(
      R"({"status":201,"headers":[["X-Request-Id","abc"],["Set-Cookie","a"],["Set-Cookie","b"]],"body":"hello"})");
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = srv.url() + "/v1/x?q=1";
  req.headers = {
      {"Authorization", "Bearer k"}, {"X-Empty", ""}, {"X-Twice", "1"}, {"X-Twice", "2"}};
  req.body = JsonBody{boost::json::value{{"a", 1}, {"b", "é"}}};
  auto r = fetch(direct_client(), std::move(req));
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  // Names lower-cased, repeats kept in order.
  HeaderList want_prefix = {{"x-request-id", "abc"}, {"set-cookie", "a"}, {"set-cookie", "b"}};
  ASSERT_GE(r->headers.size(), 3u);
  EXPECT_EQ(HeaderList(r->headers.begin(), r->headers.begin() + 3), want_prefix);
  EXPECT_EQ(response_headers_map(r->headers).at("set-cookie"), "b");
  EXPECT_EQ(response_header_list(r->headers)[1].second, "[REDACTED]");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.at("method").as_string(), "POST");
  EXPECT_EQ(got.at("path").as_string(), "/v1/x?q=1");
  EXPECT_EQ(got.at("body").as_string(), R"({"a":1,"b":"é"})");
  EXPECT_EQ(MockServer::header(got, "content-type"), "application/json");
  EXPECT_EQ(MockServer::header(got, "authorization"), "Bearer k");
  EXPECT_EQ(MockServer::header(got, "expect"), "");
  // The empty value is sent (not dropped), and a repeated name gives two lines in order.
  int empty = 0;
  std::vector<std::string> twice;
  for (const auto& h : got.at("headers").as_array()) {
    const auto& p = h.as_array();
    if (p[0].as_string() == "X-Empty" && p[1].as_string() == "") ++empty;
    if (p[0].as_string() == "X-Twice") twice.emplace_back(p[1].as_string());
  }
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(twice, (std::vector<std::string>{"1", "2"}));
}

TEST(HttpClient, BodyKindsAndContentType) {
  MockServer srv;
  srv.set_default(R"({"status":200})");
  struct Case {
    const char* name;
    HttpMethod method;
    HeaderList headers;
    HttpBody body;
    std::string want_body;
    std::string want_type;
  };
  const Case cases[] = {
      {"json string body",
       HttpMethod::Post,
       {},
       JsonBody{boost::json::value("hi")},
       R"("hi")",
       "application/json"},
      {"caller's content type wins",
       HttpMethod::Put,
       {{"content-type", "application/x"}},
       JsonBody{boost::json::array{1, 2}},
       "[1,2]",
       "application/x"},
      {"bytes",
       HttpMethod::Post,
       {{"X-A", "1"}},
       BytesBody{std::string("a\0b", 3), "audio/wav"},
       std::string("a\0b", 3),
       "audio/wav"},
      {"bytes with the caller's content type: one Content-Type, the caller's",
       HttpMethod::Post,
       {{"content-type", "application/json"}},
       BytesBody{"{}", "audio/wav"},
       "{}",
       "application/json"},
      {"empty post gets no form type", HttpMethod::Post, {}, EmptyBody{}, "", ""},
      {"patch", HttpMethod::Patch, {}, JsonBody{boost::json::object{}}, "{}", "application/json"},
      {"delete without body", HttpMethod::Delete, {}, EmptyBody{}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = srv.url() + "/b";
    req.headers = c.headers;
    req.body = c.body;
    auto r = fetch(direct_client(), std::move(req));
    ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
    auto got = srv.requests().at(n++);
    EXPECT_EQ(got.at("method").as_string(), http_method_wire_name(c.method));
    EXPECT_EQ(std::string(got.at("body").as_string()), c.want_body);
    EXPECT_EQ(MockServer::header(got, "content-type"), c.want_type);
    int types = 0;
    for (const auto& h : got.at("headers").as_array()) {
      std::string name(h.as_array()[0].as_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      types += name == "content-type";
    }
    EXPECT_LE(types, 1);
    if (std::holds_alternative<BytesBody>(c.body) && c.want_type == "audio/wav") {
      // The caller's headers come first, then Content-Type.
      auto hs = got.at("headers").as_array();
      std::size_t xa = 0, ct = 0;
      for (std::size_t i = 0; i < hs.size(); ++i) {
        if (hs[i].as_array()[0].as_string() == "X-A") xa = i;
        if (hs[i].as_array()[0].as_string() == "Content-Type") ct = i;
      }
      EXPECT_LT(xa, ct);
    }
  }
}

TEST(HttpClient, HeaderNamesAndValuesAreCheckedBeforeTheWire) {
  auto client = direct_client();
  struct Case {
    HeaderPair header;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{"X-Inject", "a\r\nX-Evil: 1"},
       "invalid argument: invalid header value for X-Inject: [REDACTED]"},
      {{"Authorization", "Bearer k\n"},
       "invalid argument: invalid header value for Authorization: [REDACTED]"},
      {{"X-Del", "a\x7f"}, "invalid argument: invalid header value for X-Del: [REDACTED]"},
      {{"Bad Name", "v"}, "invalid argument: invalid header name: Bad Name"},
      {{"Bad:Name", "v"}, "invalid argument: invalid header name: Bad:Name"},
      {{"", "v"}, "invalid argument: invalid header name: "},
      {{"X-Tab", "a\tb"}, nullptr},
      {{"X-High", "caf\xc3\xa9"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.first);
    HttpRequest req = get("http://127.0.0.1:9/");
    req.headers = {c.header};
    auto r = build_request(client, req);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArgument);
      EXPECT_EQ(core::fmt_core_error(r.error()), c.error);
    }
  }
  // A bytes body's media type is a header value too.
  HttpRequest upload = get("http://127.0.0.1:9/");
  upload.body = BytesBody{"data", "text/plain\r\nX-Evil: 1"};
  auto refused = build_request(client, upload);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(core::fmt_core_error(refused.error()),
            "invalid argument: invalid header value for Content-Type: [REDACTED]");
  // And nothing reaches a server: a value with CR/LF is refused before sending.
  MockServer srv;
  HttpRequest req = get(srv.url() + "/");
  req.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_FALSE(fetch(client, std::move(req)).ok());
  EXPECT_EQ(srv.connections(), 0);
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  MockServer srv;
  srv.set_default(R"({"status":200,"body":"ok"})");
  auto client = direct_client();
  for (int i = 0; i < 10; ++i) {
    auto r = fetch(client, get(srv.url() + "/r"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpClient, InformationalHeadsAndTrailersAreNotTheResponse) {
  MockServer srv;
  srv.enqueue(R"({"informational":[100,103],"status":200,"headers":[["X-Final","1"]],
                  "chunks":[{"data":"ab"},{"data":"cd"}],"trailers":[["X-Trailer","t"]]})");
  auto r = fetch(direct_client(), get(srv.url() + "/"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abcd");
  EXPECT_FALSE(r->body_error.has_value());
  auto map = response_headers_map(r->headers);
  EXPECT_EQ(map.count("x-final"), 1u);
  EXPECT_EQ(map.count("x-trailer"), 0u);
}

TEST(HttpClient, TransportFailuresCarryLibcurlText) {
  // Connection refused: a port nobody listens on (bound, then closed).
  int port = 0;
  {
    MockServer srv;
    port = srv.port();
  }
  auto r = fetch(direct_client(), get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), core::ErrorKind::ApiCall);
  EXPECT_TRUE(r.error().api()->is_retryable);
  EXPECT_FALSE(r.error().api()->status_code.has_value());
  EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();

  // Schemes other than http and https are refused before sending, and so is a URL without one
  // (libcurl would guess "http"), an empty one, one without a host or with a blank or control byte:
  // the caller's mistake, not worth a retry.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1:9/x", "not a url",
                          "", "http://", "http://127.0.0.1:9/a b", "http://127.0.0.1:9/a\tb"}) {
    SCOPED_TRACE(url);
    auto f = fetch(direct_client(), get(url));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind(), core::ErrorKind::InvalidArgument) << f.error().message();
  }

  // A reset in the middle of the body: the head arrives, then one error item.
  MockServer srv;
  srv.enqueue(R"({"chunks":[{"data":"part"}],"after":"reset"})");
  auto m = fetch(direct_client(), get(srv.url() + "/"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->body, "part");
  ASSERT_TRUE(m->body_error.has_value());
  EXPECT_TRUE(m->body_error->api()->is_retryable);
  EXPECT_FALSE(m->body_error->message().empty());

  // The whole-request time-out of a client.
  srv.enqueue(R"({"after":"stall","chunks":[{"data":"x"}]})");
  auto t = fetch(direct_client(300), get(srv.url() + "/"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->body_error.has_value());
  EXPECT_NE(t->body_error->message().find("timed out"), std::string::npos)
      << t->body_error->message();
}

TEST(HttpClient, SlowConsumerGetsEveryByte) {
  // 4 MiB through a reader that sleeps now and then: the transfer pauses and resumes.
  MockServer srv;
  const std::size_t size = testing::enqueue_big_body(srv);
  auto got = testing::run_coro(testing::read_slowly(direct_client(), srv.url() + "/big"));
  ASSERT_TRUE(got.ok()) << core::fmt_core_error(got.error());
  ASSERT_EQ(got->size(), size);
}

TEST(HttpClient, CancelledSendAndDroppedBodyCloseTheConnection) {
  using namespace asio::experimental::awaitable_operators;
  MockServer srv;
  srv.enqueue(R"({"delay_ms":3000,"body":"late"})");
  auto client = direct_client();
  // A send that loses a race is dropped with its connection.
  auto raced = testing::run_coro(testing::send_racing_a_timer(client, srv.url() + "/slow"));
  ASSERT_TRUE(raced.ok());
  EXPECT_EQ(*raced, 1);
  EXPECT_EQ(srv.wait_closed(8000), 0);

  // A body dropped before its end closes the connection too; a next() that loses a race consumes
  // nothing.
  srv.enqueue(R"({"chunks":[{"data":"first"},{"data":"second","delay_ms":300}],"after":"stall"})");
  auto dropped = testing::run_coro(
      [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<Result<std::string>> {
        auto built = build_request(c, get(url));
        auto resp = co_await send_request(std::move(*built));
        if (!resp.ok()) co_return resp.error();
        std::string seen;
        auto first = co_await resp->body->next();
        seen += first->value();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto r = co_await (resp->body->next() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) seen += "|timer|";
        auto second = co_await resp->body->next();
        seen += second->value();
        co_return seen;  // the body is dropped here, mid-stream
      }(client, srv.url() + "/stall"));
  ASSERT_TRUE(dropped.ok()) << core::fmt_core_error(dropped.error());
  EXPECT_EQ(*dropped, "first|timer|second");
  EXPECT_EQ(srv.wait_closed(8000), 0);
}

TEST(HttpClient, ReadsThatLoseRacesLoseNoData) {
  // Guards against a chunk handed to a read that a timer beat: every read races a very short timer
  // while chunks trickle in; the bytes that arrive must still all come out, in order.
  using namespace asio::experimental::awaitable_operators;
  MockServer srv;
  std::string chunks;
  for (int i = 0; i < 300; ++i) {
    chunks += std::string(i ? "," : "") + R"({"data":")" + std::to_string(100000 + i) +
              R"(","delay_ms":)" + std::to_string(i % 3) + "}";
  }
  srv.enqueue(R"({"chunks":[)" + chunks + "]}");
  auto got = testing::run_coro(
      [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<Result<std::string>> {
        auto built = build_request(c, get(url));
        auto resp = co_await send_request(std::move(*built));
        if (!resp.ok()) co_return resp.error();
        std::string body;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int lost = 0;;) {
          timer.expires_after(std::chrono::microseconds(lost++ % 7 * 150));
          auto r = co_await (resp->body->next() || timer.async_wait(asio::use_awaitable));
          if (r.index() == 1) continue;
          auto& item = std::get<0>(r);
          if (!item) break;
          if (!item->ok()) continue;  // the Aborted item of a read cancelled by the timer
          body += item->value();
        }
        co_return body;
      }(direct_client(), srv.url() + "/trickle"));
  ASSERT_TRUE(got.ok()) << core::fmt_core_error(got.error());
  std::string want;
  for (int i = 0; i < 300; ++i) want += std::to_string(100000 + i);
  EXPECT_EQ(*got, want);
}

TEST(HttpClient, ErrorBodiesAreCappedWithTheirFullSize) {
  MockServer srv;
  std::string big(70000, 'e');
  srv.enqueue(R"({"status":500,"body":")" + big + "\"}");
  srv.enqueue(R"({"status":400,"body_b64":"/3h5"})");  // "\xffxy"
  // 30,000 invalid bytes fit the cap but become 90,000 bytes of replacement characters.
  std::string invalid_b64;
  for (int i = 0; i < 10000; ++i) invalid_b64 += "////";
  srv.enqueue(R"({"status":400,"body_b64":")" + invalid_b64 + "\"}");
  auto client = direct_client();
  auto read = [&](std::string path) {
    return testing::run_coro(
        [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<Result<std::string>> {
          auto built = build_request(c, get(url));
          auto resp = co_await send_request(std::move(*built));
          if (!resp.ok()) co_return resp.error();
          co_return co_await read_error_body(std::move(*resp));
        }(client, srv.url() + path));
  };
  auto capped = read("/a");
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, std::string(65536, 'e') + "…(truncated, full error body 70000 bytes)");
  auto lossy = read("/b");
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(*lossy, "\xEF\xBF\xBDxy");
  auto expanded = read("/c");
  ASSERT_TRUE(expanded.ok());
  std::string replacement;
  for (int i = 0; i < 65536 / 3; ++i) replacement += "\xEF\xBF\xBD";
  EXPECT_EQ(*expanded, replacement + "…(truncated, full error body 30000 bytes)");
}

TEST(HttpClient, ConcurrentCallersFromManyThreads) {
  // Eight threads, each with its own io_context, twenty requests each, against one shared client.
  MockServer srv;
  srv.set_default(R"({"status":200,"chunks":[{"data":"a"},{"data":"b"},{"data":"c"}]})");
  auto client = direct_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = fetch(client, get(srv.url() + "/c"));
        if (r.ok() && r->status == 200 && r->body == "abc") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  // Pooled: far fewer connections than requests.
  EXPECT_LE(srv.connections(), 40);
}

TEST(HttpClient, RequestBodySize) {
  HttpRequest r;
  EXPECT_EQ(request_body_size(r), 0u);
  r.body = JsonBody{boost::json::value{{"a", 1.0}}};
  EXPECT_EQ(request_body_size(r), std::string(R"({"a":1.0})").size());
  r.body = BytesBody{"abc", "text/plain"};
  EXPECT_EQ(request_body_size(r), 3u);
}

TEST(HttpClient, FramingHeadersFromCallersAreRefusedBeforeSending) {
  MockServer srv;
  srv.set_default(R"({"body":"ok"})");
  auto client = direct_client();
  const std::pair<const char*, const char*> headers[] = {{"Content-Length", "0"},
                                                         {"content-length", "5"},
                                                         {"Transfer-Encoding", "chunked"},
                                                         {"Connection", "close"}};
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name);
    HttpRequest req;
    req.method = HttpMethod::Post;
    req.url = srv.url() + "/v1/x";
    req.headers = {{name, value}};
    req.body = JsonBody{boost::json::object{{"a", std::string(100, 'x')}}};
    auto bad = fetch(client, std::move(req));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), core::ErrorKind::InvalidArgument);
    // The next, innocent call on the same client is answered as sent.
    auto next = fetch(client, get(srv.url() + "/v1/y"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "ok");
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.at("path"), "/v1/y");
}

}  // namespace
}  // namespace welko::transport

namespace welko::transport {
namespace {

// A body that yields the given chunks, then ends.
class ChunkBody final : public BodyStream {
 public:
  explicit ChunkBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<std::optional<BodyItem>> next() override {
    if (at_ == chunks_.size()) co_return std::nullopt;
    co_return BodyItem(chunks_[at_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
};

// The first chunk's buffer becomes the body, and room for a declared rest is made only after it:
// every declared length (none, exact, short, long, absurd) must give the same bytes, and the limit
// must hold whichever chunk crosses it.
TEST(HttpClient, WholeBodyIsTheChunksWhateverTheDeclaredLength) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t limit;
    std::size_t hint;
    bool over_limit;
  };
  static const Case kCases[] = {
      {"one chunk, no hint", {"{\"a\":1}"}, 1024, 0, false},
      {"one chunk, exact hint", {"{\"a\":1}"}, 1024, 7, false},
      {"several chunks, exact hint", {"ab", "cd", "ef"}, 1024, 6, false},
      {"several chunks, hint short", {"ab", "cd", "ef"}, 1024, 3, false},
      {"several chunks, hint long", {"ab", "cd"}, 1024, 100, false},
      {"hint past the limit", {"ab", "cd"}, 8, std::size_t{1} << 40, false},
      {"empty", {}, 1024, 0, false},
      {"first chunk over the limit", {"abcdefghij"}, 8, 10, true},
      {"later chunk over the limit", {"abcd", "efgh", "i"}, 8, 9, true},
      {"exactly the limit", {"abcd", "efgh"}, 8, 8, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    for (const auto& s : c.chunks) joined += s;
    auto r =
        testing::run_coro(read_whole_body(std::make_unique<ChunkBody>(c.chunks), c.limit, c.hint));
    if (c.over_limit) {
      ASSERT_FALSE(r.ok());
      ASSERT_NE(r.error().api(), nullptr);
      EXPECT_FALSE(r.error().api()->is_retryable);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, joined);
    }
  }
}

// Sends `request` for a whole 2xx body and reads it with read_whole_body: on a blocking call's own
// engine (`blocking`) or on the transport thread. Yields the status and the body or its error.
struct WholeRead {
  std::uint16_t status = 0;
  Result<std::string> body = std::string();
};

asio::awaitable<Result<WholeRead>> whole_read(std::shared_ptr<HttpClient> client,
                                              HttpRequest request, std::size_t limit) {
  auto built = build_request(client, request);
  if (!built.ok()) co_return built.error();
  built->whole_body = true;
  auto resp = co_await send_request(std::move(*built));
  if (!resp.ok()) co_return resp.error();
  WholeRead out;
  out.status = resp->status;
  if (resp->status >= 200 && resp->status <= 299) {
    out.body = co_await read_whole_body(std::move(resp->body), limit, 0);
  } else {
    out.body = co_await read_error_body(std::move(*resp));
  }
  co_return out;
}

Result<WholeRead> fetch_whole(bool blocking, HttpRequest request,
                              std::size_t limit = kWholeBodyLimit) {
  auto work = whole_read(direct_client(), std::move(request), limit);
  return blocking ? core::block_on(std::move(work)) : testing::run_coro(std::move(work));
}

// A 2xx body read whole is gathered by the engine into one buffer sized from its Content-Length:
// whatever the framing or the declared length, the bytes are those sent or the read fails, and a
// body past the limit stops at once, whichever engine drives the transfer.
TEST(HttpClient, WholeBodiesGatheredByTheEngine) {
  std::string big(5'000'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  std::string chunks;
  for (std::size_t at = 0; at < 300'000; at += 100'000)
    chunks += std::string(at ? "," : "") + R"({"data":")" + big.substr(at, 100'000) + "\"}";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t limit;
    std::string body;  // expected on success
    enum { Ok, Failed, OverLimit } outcome;
  };
  const Case kCases[] = {
      {"5 MB with its length", R"({"body":")" + big + "\"}", kWholeBodyLimit, big, Case::Ok},
      {"empty", R"({"body":""})", kWholeBodyLimit, "", Case::Ok},
      {"chunked, no length", R"({"chunks":[)" + chunks + "]}", kWholeBodyLimit,
       big.substr(0, 300'000), Case::Ok},
      // A body shorter than declared is cut: a failure, never a shorter success.
      {"declared longer than sent", R"({"body":"abc","declared_length":10,"after":"close"})",
       kWholeBodyLimit, "", Case::Failed},
      // A declared length past the limit reserves no more than the limit.
      {"declared huge, sent little",
       R"({"body":"abc","declared_length":1000000000000000,"after":"close"})", kWholeBodyLimit, "",
       Case::Failed},
      // The declared length frames the message: what follows is not this body.
      {"declared shorter than sent", R"({"body":"abcdefgh","declared_length":3})", kWholeBodyLimit,
       "abc", Case::Ok},
      {"exactly the limit", R"({"body":"abcdefgh"})", 8, "abcdefgh", Case::Ok},
      {"past the limit, with its length", R"({"body":"abcdefghi"})", 8, "", Case::OverLimit},
      {"past the limit, without end", R"({"status":200,"endless":true})", 1 << 20, "",
       Case::OverLimit},
  };
  for (const bool blocking : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? ", blocking call" : ", transport thread"));
      MockServer srv;
      srv.enqueue(c.reply);
      auto r = fetch_whole(blocking, get(srv.url() + "/w"), c.limit);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      switch (c.outcome) {
        case Case::Ok:
          ASSERT_TRUE(r->body.ok()) << r->body.error().message();
          EXPECT_TRUE(*r->body == c.body) << r->body->size() << " bytes";
          break;
        case Case::Failed:
          ASSERT_FALSE(r->body.ok());
          ASSERT_NE(r->body.error().api(), nullptr);
          EXPECT_TRUE(r->body.error().api()->is_retryable);
          break;
        case Case::OverLimit:
          ASSERT_FALSE(r->body.ok());
          EXPECT_EQ(r->body.error().message(), body_limit_error(c.limit).message());
          // A body still coming is dropped with its connection (one already whole may leave its
          // connection to the pool).
          if (c.reply.find("endless") != std::string::npos) {
            EXPECT_EQ(srv.wait_closed(), 0);
          }
          break;
      }
      // The connection, kept or not, serves the next call with its own answer.
      srv.enqueue(R"({"body":"next"})");
      auto next = fetch_whole(blocking, get(srv.url() + "/n"));
      ASSERT_TRUE(next.ok()) << next.error().message();
      ASSERT_TRUE(next->body.ok()) << next->body.error().message();
      EXPECT_EQ(*next->body, "next");
    }
  }
}

// Only a 2xx body is gathered: an error status's body is read in chunks, capped as always.
TEST(HttpClient, WholeBodyModeLeavesErrorBodiesToChunks) {
  MockServer srv;
  srv.enqueue(R"({"status":400,"endless":true,"endless_data":"e"})");
  auto r = fetch_whole(true, get(srv.url() + "/e"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 400);
  ASSERT_TRUE(r->body.ok());
  EXPECT_NE(r->body->find("(truncated, full error body"), std::string::npos);
}

// Whether a response's connection ends with its body, as libcurl decides it: reading such a body
// on after what the reader wants keeps nothing.
TEST(HttpClient, WhichResponsesEndTheirConnection) {
  struct Case {
    const char* name;
    bool http10;
    int status;
    HeaderList headers;
    bool ends;
  };
  const Case cases[] = {
      {"chunked", false, 200, {{"transfer-encoding", "chunked"}}, false},
      {"content length", false, 200, {{"content-length", "5"}}, false},
      {"neither: the close ends the body", false, 200, {{"content-type", "text/plain"}}, true},
      {"connection: close",
       false,
       200,
       {{"transfer-encoding", "chunked"}, {"connection", "close"}},
       true},
      {"close among tokens, any case",
       false,
       200,
       {{"content-length", "5"}, {"connection", "Upgrade,  CLOSE "}},
       true},
      {"tokens that only hold the word",
       false,
       200,
       {{"content-length", "5"}, {"connection", "closed, x-close"}},
       false},
      {"HTTP/1.0", true, 200, {{"content-length", "5"}}, true},
      {"HTTP/1.0 with keep-alive",
       true,
       200,
       {{"content-length", "5"}, {"connection", "Keep-Alive"}},
       false},
      {"HTTP/1.0 with keep-alive and no length", true, 200, {{"connection", "keep-alive"}}, true},
      {"gzip, then chunked", false, 200, {{"transfer-encoding", "gzip, chunked"}}, false},
      {"no body: 204", false, 204, {}, false},
      {"no body: 304", false, 304, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection_ends_with_body(c.http10, c.status, c.headers), c.ends);
  }
}

// The body stream tells its reader whether reading on keeps anything, from the head it came with.
TEST(HttpClient, ABodyWhoseConnectionEndsWithItIsNotWorthReadingOn) {
  struct Case {
    const char* name;
    const char* script;
    bool worth;
  };
  const Case cases[] = {
      {"kept alive", R"({"chunks":[{"data":"a"}]})", true},
      {"connection: close", R"({"chunks":[{"data":"a"}],"after":"close"})", false},
      {"HTTP/1.0", R"({"chunks":[{"data":"a"}],"version":"1.0","framing":"length"})", false},
      {"ended by the close", R"({"chunks":[{"data":"a"}],"framing":"close"})", false},
  };
  MockServer srv;
  auto client = direct_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.enqueue(c.script);
    auto worth = testing::run_coro([&]() -> asio::awaitable<Result<bool>> {
      auto built = build_request(client, get(srv.url() + "/s"));
      if (!built.ok()) co_return built.error();
      auto resp = co_await send_request(std::move(*built));
      if (!resp.ok()) co_return resp.error();
      const bool w = resp->body->worth_reading_on();
      while (co_await resp->body->next()) {
      }
      co_return w;
    }());
    ASSERT_TRUE(worth.ok()) << worth.error().message();
    EXPECT_EQ(*worth, c.worth);
  }
}

}  // namespace
}  // namespace welko::transport
