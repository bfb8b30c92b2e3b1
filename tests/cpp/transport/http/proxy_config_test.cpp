// Proxies through real proxy servers on loopback: tinyproxy (HTTP forward and CONNECT) and
// microsocks (SOCKS5). Each test starts its own proxies on free ports.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_status.hpp"
#include "support/mock_server.hpp"
#include "support/scoped_env.hpp"
#include "transport/http/http_client.hpp"
#include "transport/http/proxy_config.hpp"

namespace welko::transport {
namespace {

using testing::ChildProcess;
using testing::get_status;
using testing::MockServer;
using testing::ScopedEnv;

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Tries a TCP connect up to 100 times, 50 ms apart (about five seconds), with a new socket for
// each try. Returns false if nothing ever accepts, which ready() passes on to the test's
// assertion.
bool wait_listening(int port) {
  for (int i = 0; i < 100; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Reads the whole file into a string. A file that does not exist yet gives an empty string, so
// log() can be called before the proxy has written anything.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A proxy process with a log file; stopped when destroyed.
class ProxyProcess {
 public:
  static std::unique_ptr<ProxyProcess> tinyproxy() {
    auto p = std::unique_ptr<ProxyProcess>(new ProxyProcess());
    p->dir_ = make_dir();
    const std::string conf = p->dir_ + "/tinyproxy.conf";
    p->log_ = p->dir_ + "/proxy.log";
    std::ofstream(conf) << "Port " << p->port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "Timeout 30\nLogLevel Info\nLogFile \"" << p->log_ << "\"\n"
                        << "MaxClients 20\n";
    p->child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec tinyproxy -d -c " + conf + " 2>>" + p->log_});
    p->url_ = "http://127.0.0.1:" + std::to_string(p->port_);
    return p;
  }
  // Same pattern as tinyproxy() but with no config file: the port and address go on the command
  // line, stdout and stderr are appended to proxy.log, and the URL uses the socks5 scheme.
  static std::unique_ptr<ProxyProcess> microsocks() {
    auto p = std::unique_ptr<ProxyProcess>(new ProxyProcess());
    p->dir_ = make_dir();
    p->log_ = p->dir_ + "/proxy.log";
    p->child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec microsocks -i 127.0.0.1 -p " + std::to_string(p->port_) + " >>" + p->log_ + " 2>&1"});
    p->url_ = "socks5://127.0.0.1:" + std::to_string(p->port_);
    return p;
  }
  // SIGTERM goes to the proxy before child_ is reset. Then the temp directory, with its config and
  // log, is deleted.
  ~ProxyProcess() {
    if (child_) kill(child_->pid(), SIGTERM);
    child_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  bool ready() const { return wait_listening(port_); }
  const std::string& url() const { return url_; }
  std::string log() const { return read_file(log_); }

 private:
  ProxyProcess() : port_(free_port()) {}
  // mkdtemp fills in the XXXXXX suffix in place and creates the directory. The result is copied
  // into a std::string before tmpl goes out of scope.
  static std::string make_dir() {
    char tmpl[] = "/tmp/welko-proxy-XXXXXX";
    return mkdtemp(tmpl);
  }
  int port_;
  std::string url_, dir_, log_;
  std::unique_ptr<ChildProcess> child_;
};

// Builds a client with default settings, the limits 5000 and 20000, and the given proxy settings.
// The Result is dereferenced directly, so every caller expects the build to succeed.
std::shared_ptr<HttpClient> client_with(const ProxyConfig& p) {
  return *build_http_client(ClientSettings{}, 5000, 20000, p);
}

// Whether the last request the server saw came through tinyproxy (it adds a Via header).
bool last_via_proxy(MockServer& srv) {
  // Only the most recent request is checked, so callers test right after each request. An empty
  // request list counts as direct.
  auto reqs = srv.requests();
  return !reqs.empty() &&
         MockServer::header(reqs.back(), "via").find("tinyproxy") != std::string::npos;
}

// tinyproxy closes its side of a connection after every answer without saying so. A request that
// goes out on the pooled connection just as it closes fails retryable, before any answer (the retry
// loop takes that in real calls; the request is not sent again on its own): sent once more here.
core::Result<int> get_status_via(const std::shared_ptr<transport::HttpClient>& client,
                                 const std::string& url) {
  // Sends one more time only when the failure is an API error marked retryable with no HTTP
  // status, meaning nothing was answered. An HTTP error status, any other error or a second
  // failure is returned as is.
  auto r = get_status(client, url);
  const core::ApiCallInfo* api = r.ok() ? nullptr : r.error().api();
  if (api != nullptr && api->is_retryable && !api->status_code) r = get_status(client, url);
  return r;
}

// Each case sends one request and reads the Via header to tell whether it went through tinyproxy.
// The ProxyConfig fields are, in order: the http URL, the https URL, the URL for all schemes and
// the no_proxy list.
TEST(Proxy, HttpProxyChosenByScheme) {
  auto tiny = ProxyProcess::tinyproxy();
  ASSERT_TRUE(tiny->ready()) << tiny->log();
  MockServer srv;
  srv.set_default(R"({"status":204})");
  struct Case {
    const char* name;
    ProxyConfig config;
    bool via_proxy;
  };
  const Case cases[] = {
      {"http_url", {tiny->url(), std::nullopt, std::nullopt, std::nullopt}, true},
      {"all_url", {std::nullopt, std::nullopt, tiny->url(), std::nullopt}, true},
      {"https_url only: http targets go direct",
       {std::nullopt, tiny->url(), std::nullopt, std::nullopt},
       false},
      {"no_proxy matches the target",
       {tiny->url(), std::nullopt, std::nullopt, "localhost,127.0.0.1"},
       false},
      {"no_proxy elsewhere", {tiny->url(), std::nullopt, std::nullopt, "example.com"}, true},
      {"unusable http_url is skipped",
       {"::not a url::", std::nullopt, tiny->url(), std::nullopt},
       false},
      {"http_url wins over all_url",
       {tiny->url(), std::nullopt, "http://127.0.0.1:9", std::nullopt},
       true},
      {"host:port without a scheme is an HTTP proxy",
       {tiny->url().substr(7), std::nullopt, std::nullopt, std::nullopt},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so no pooled connection or proxy choice carries over from the
    // case before.
    auto status = get_status_via(client_with(c.config), srv.url() + "/p");
    ASSERT_TRUE(status.ok()) << core::fmt_core_error(status.error());
    EXPECT_EQ(*status, 204);
    EXPECT_EQ(last_via_proxy(srv), c.via_proxy);
  }
}

// With only https_url set and a TLS mock server, the client must tunnel through tinyproxy with
// CONNECT. Three things show this: the certificate error, exactly one connection at the server,
// and a CONNECT line in the proxy's log.
TEST(Proxy, HttpsTargetsTunnelThroughConnect) {
  auto tiny = ProxyProcess::tinyproxy();
  ASSERT_TRUE(tiny->ready());
  MockServer srv(/*tls=*/true);
  srv.set_default(R"({"status":200})");
  auto r = get_status(client_with({std::nullopt, tiny->url(), std::nullopt, std::nullopt}),
                      srv.url() + "/");
  // The tunnel is made; the server's self-signed certificate is then refused, as it must be.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_NE(tiny->log().find("CONNECT"), std::string::npos) << tiny->log();
}

// A SOCKS5 URL given as all_url carries a plain http request. SOCKS5 adds no header, so the route
// is shown by the target's port appearing in microsocks's log.
TEST(Proxy, Socks5ForEveryScheme) {
  auto socks = ProxyProcess::microsocks();
  ASSERT_TRUE(socks->ready());
  MockServer srv;
  srv.set_default(R"({"status":200})");
  auto client = client_with({std::nullopt, std::nullopt, socks->url(), std::nullopt});
  auto r = get_status(client, srv.url() + "/s");
  ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  EXPECT_EQ(*r, 200);
  // Gives microsocks time to write its log line before the file is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(socks->log().find(std::to_string(srv.port())), std::string::npos) << socks->log();
}

TEST(Proxy, EnvironmentOnlyWithoutSettings) {
  auto tiny = ProxyProcess::tinyproxy();
  ASSERT_TRUE(tiny->ready());
  MockServer srv;
  srv.set_default(R"({"status":200})");
  // http_proxy is set and both spellings of no_proxy are emptied for this test. A no_proxy
  // inherited from the outer environment could otherwise send these loopback requests direct.
  ScopedEnv proxy_env("http_proxy", tiny->url());
  ScopedEnv no_proxy_env("no_proxy", "");
  ScopedEnv no_proxy_caps("NO_PROXY", "");
  // No settings: the environment's proxy is followed.
  ASSERT_TRUE(get_status_via(client_with({}), srv.url() + "/e").ok());
  EXPECT_TRUE(last_via_proxy(srv));
  // no_proxy without any proxy URL changes nothing.
  ASSERT_TRUE(get_status_via(client_with({std::nullopt, std::nullopt, std::nullopt, "127.0.0.1"}),
                             srv.url() + "/e")
                  .ok());
  EXPECT_TRUE(last_via_proxy(srv));
  // Explicit settings (here for https only): the environment is ignored for every scheme.
  ASSERT_TRUE(
      get_status_via(client_with({std::nullopt, "http://127.0.0.1:9", std::nullopt, std::nullopt}),
                     srv.url() + "/e")
          .ok());
  // No Via header: the request went direct, neither through the environment's http_proxy nor
  // through the https-only proxy at port 9.
  EXPECT_FALSE(last_via_proxy(srv));
}

// The process-wide cells run in a child process of this binary: the first installed settings
// stay, and each shared client copies them when it is first used.
TEST(ProxyCellsChild, DISABLED_FirstSettingsWin) {
  // Run only by ProcessWideSettingsFirstWinsAndClientsSnapshot, which passes the URLs in these
  // variables. The DISABLED_ prefix keeps gtest from running it otherwise, and without the
  // variables it skips.
  const char* proxy = std::getenv("CHILD_PROXY_URL");
  const char* target = std::getenv("CHILD_TARGET_URL");
  if (!proxy || !target) GTEST_SKIP();
  // The JSON client exists before any settings: it stays direct.
  auto json_client = shared_json_client();
  ASSERT_TRUE(json_client.ok());
  // Only the first install succeeds. The second one, pointing at port 9, returns false, and the
  // snapshot still holds the first URL.
  EXPECT_TRUE(install_proxy_config({proxy, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(
      install_proxy_config({"http://127.0.0.1:9", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(proxy_config_snapshot().http_url, std::optional<std::string>(proxy));
  // The stream client is first asked for after the install, so it copies the tinyproxy settings.
  // Asking again returns the same shared instance.
  auto stream_client = shared_stream_client();
  ASSERT_TRUE(stream_client.ok());
  EXPECT_EQ(shared_stream_client()->get(), stream_client->get());
  // Both requests reach the mock server. The parent test tells them apart by path and Via header.
  ASSERT_TRUE(get_status(*json_client, std::string(target) + "/json").ok());
  ASSERT_TRUE(get_status(*stream_client, std::string(target) + "/stream").ok());
}

// Starts this same binary through /proc/<pid>/exe so the process-wide cells start empty in a fresh
// process and stay untouched here. env -u removes proxy variables that could route the JSON client
// through a proxy and hide the direct request.
TEST(Proxy, ProcessWideSettingsFirstWinsAndClientsSnapshot) {
  auto tiny = ProxyProcess::tinyproxy();
  ASSERT_TRUE(tiny->ready());
  MockServer srv;
  srv.set_default(R"({"status":200})");
  const std::string cmd =
      "env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY CHILD_PROXY_URL=" + tiny->url() +
      " CHILD_TARGET_URL=" + srv.url() + " /proc/" + std::to_string(getpid()) +
      "/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=ProxyCellsChild.DISABLED_FirstSettingsWin >/dev/null 2>&1";
  // The child's output is discarded, so its exit status 0 is the only sign that every assertion
  // there passed.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto reqs = srv.requests();
  // Exactly two requests, /json first. Only the stream client, created after the install, went
  // through tinyproxy.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].at("path").as_string(), "/json");
  EXPECT_EQ(MockServer::header(reqs[0], "via"), "");  // built before init: direct
  EXPECT_NE(MockServer::header(reqs[1], "via").find("tinyproxy"), std::string::npos);
}

// read_proxy_config accepts an object with the four field names or an array of exactly four
// values. Names are case-sensitive: HTTP_URL is ignored and gives empty settings. null and a
// missing field both give nullopt, and an empty string is kept as a value. Wrong types,
// duplicates, a wrong length, trailing data, empty input and a bare null are errors naming line
// and column.
TEST(ProxyConfigReader, Forms) {
  struct Case {
    const char* text;
    std::optional<ProxyConfig> want;
    const char* error;
  };
  const Case cases[] = {
      {"{}", ProxyConfig{}, nullptr},
      {R"({"http_url":null,"no_proxy":"a,b"})",
       ProxyConfig{std::nullopt, std::nullopt, std::nullopt, "a,b"}, nullptr},
      {R"({"HTTP_URL":"x"})", ProxyConfig{}, nullptr},
      {R"({"all_url":""})", ProxyConfig{std::nullopt, std::nullopt, "", std::nullopt}, nullptr},
      {R"(["h",null,null,"n"])", ProxyConfig{"h", std::nullopt, std::nullopt, "n"}, nullptr},
      {R"({"all_url":8080})", std::nullopt,
       "invalid type: integer `8080`, expected a string at line 1 column 15"},
      {R"({"http_url":"a","http_url":"b"})", std::nullopt,
       "duplicate field `http_url` at line 1 column 26"},
      {R"(["h"])", std::nullopt,
       "invalid length 1, expected struct ProxyConfig with 4 elements at line 1 column 5"},
      {R"([null,null,null,null,null])", std::nullopt, "trailing characters at line 1 column 22"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"null", std::nullopt, "invalid type: null, expected struct ProxyConfig at line 1 column 4"},
      {"{} {}", std::nullopt, "trailing characters at line 1 column 4"},
  };
  // In every case exactly one of want and error is set: the parsed config or the exact error text
  // is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_proxy_config(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace welko::transport
