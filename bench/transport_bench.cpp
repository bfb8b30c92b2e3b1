// Costs on the request path of the HTTP client layer: a log site that is switched off (goal under
// 20 ns: one relaxed load and a compare, no field evaluated), and building one attempt's request.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "transport/http_client.hpp"
#include "transport/logging.hpp"

namespace {

using namespace welko::transport;

// Logging not set up at all (the default of a process).
void BM_DisabledLogSite(benchmark::State& state) {
  std::string url = "https://api.example.com/v1/chat/completions";
  std::uint64_t n = 0;
  for (auto _ : state) {
    WELKO_LOG(LogLevel::Debug, kHttpLogTarget, nullptr, "request", {"method", "post"},
              {"url", url}, {"headers", 4}, {"body_bytes", n});
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_DisabledLogSite);

// Logging set up at "warn" for the library, a debug site: still the one cheap check.
void BM_DisabledLogSiteUnderWarnFilter(benchmark::State& state) {
  ScopedLogCapture capture("welko=warn");
  std::string url = "https://api.example.com/v1/chat/completions";
  std::uint64_t n = 0;
  for (auto _ : state) {
    WELKO_LOG(LogLevel::Debug, kHttpLogTarget, nullptr, "request", {"method", "post"},
              {"url", url}, {"headers", 4}, {"body_bytes", n});
    benchmark::DoNotOptimize(++n);
  }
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
  req.body = JsonBody{boost::json::value{{"model", "gpt-4o"}, {"messages", messages}, {"stream", true}}};
  for (auto _ : state) {
    auto built = build_request(client, req);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildRequest);

}  // namespace

BENCHMARK_MAIN();
