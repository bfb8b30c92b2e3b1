// Costs on the request path of the HTTP client layer: a log site that is switched off (goal under
// 20 ns: one relaxed load and a compare, no field evaluated), and building one attempt's request.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "transport/http/http_client.hpp"
#include "core/log/logging.hpp"

namespace {

using namespace welko::transport;

// A debug site with four fields, the shape of the request event.
void run_debug_site(benchmark::State& state) {
  std::string url = "https://api.example.com/v1/chat/completions";
  std::uint64_t n = 0;
  for (auto _ : state) {
    WELKO_LOG(welko::core::LogLevel::Debug, welko::core::kHttpLogTarget, nullptr, "request", {"method", "post"}, {"url", url},
              {"headers", 4}, {"body_bytes", n});
    benchmark::DoNotOptimize(++n);
  }
}

// Logging not set up at all (the default of a process).
void BM_DisabledLogSite(benchmark::State& state) { run_debug_site(state); }
BENCHMARK(BM_DisabledLogSite);

// Logging set up at "warn" for the library, a debug site: still the one cheap check.
void BM_DisabledLogSiteUnderWarnFilter(benchmark::State& state) {
  welko::core::ScopedLogCapture capture("welko=warn");
  run_debug_site(state);
}
BENCHMARK(BM_DisabledLogSiteUnderWarnFilter);

// Validating headers and writing a ~1 KiB JSON body: the per-attempt work before libcurl.
void BM_BuildRequest(benchmark::State& state) {
  auto client = *build_http_client(ClientSettings{}, kConnectTimeoutMs, 0, ProxyConfig{});
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = "https://api.example.com/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer sk-0123456789abcdef0123456789abcdef"},
                 {"OpenAI-Organization", "org-123"},
                 {"User-Agent", "welko-sdk/openai/0.3.0"}};
  boost::json::array messages;
  for (int i = 0; i < 8; ++i)
    messages.push_back({{"role", "user"}, {"content", std::string(100, 'x')}});
  req.body =
      JsonBody{boost::json::value{{"model", "gpt-4o"}, {"messages", messages}, {"stream", true}}};
  for (auto _ : state) {
    auto built = build_request(client, req);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildRequest);

// A minimal keep-alive HTTP/1.1 server on a thread of this process: every request is answered
// with the number of body bytes named by its path ("/1048576"), written in 64 KiB pieces.
class BlastServer {
 public:
  BlastServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url(std::size_t bytes) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(bytes);
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] { serve(c); }).detach();
    }
  }
  static void serve(int c) {
    static const std::string piece(64 * 1024, 'x');
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) return close(c), void();
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t sp = in.find(' ');
      std::size_t bytes = std::stoull(in.substr(sp + 2, in.find(' ', sp + 1) - sp - 2));
      in.erase(0, end + 4);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
      // Head and the first piece in one write: a separate small write would meet delayed ACKs.
      const std::size_t first = std::min(bytes, piece.size());
      head.append(piece, 0, first);
      bytes -= first;
      if (write(c, head.data(), head.size()) < 0) return close(c), void();
      while (bytes > 0) {
        const std::size_t n = std::min(bytes, piece.size());
        if (write(c, piece.data(), n) < 0) return close(c), void();
        bytes -= n;
      }
    }
  }
  int listener_ = -1;
  int port_ = 0;
};

// One request, its whole body read, on the calling thread's own io_context.
std::size_t fetch_all(const std::shared_ptr<HttpClient>& client, const std::string& url) {
  boost::asio::io_context ctx(1);
  std::size_t total = 0;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        HttpRequest req;
        req.url = url;
        auto built = build_request(client, req);
        auto resp = co_await send_request(std::move(*built));
        if (!resp.ok()) co_return;
        while (auto item = co_await resp->body->next()) {
          if (item->ok()) total += item->value().size();
        }
      },
      boost::asio::detached);
  ctx.run();
  return total;
}

// Body throughput through the transport thread, the bounded buffer and the consumer's executor.
void BM_BodyThroughput(benchmark::State& state) {
  static BlastServer server;
  auto client = *build_http_client(ClientSettings{}, kConnectTimeoutMs, 0, ProxyConfig{});
  const std::size_t bytes = 64 * 1024 * 1024;
  const std::string url = server.url(bytes);
  for (auto _ : state) {
    if (fetch_all(client, url) != bytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BodyThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per-call overhead of a small request on a pooled connection (loopback round trip included).
void BM_SmallRequestRoundTrip(benchmark::State& state) {
  static BlastServer server;
  auto client = *build_http_client(ClientSettings{}, kConnectTimeoutMs, 0, ProxyConfig{});
  const std::string url = server.url(16);
  for (auto _ : state) {
    if (fetch_all(client, url) != 16) state.SkipWithError("short body");
  }
}
BENCHMARK(BM_SmallRequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
