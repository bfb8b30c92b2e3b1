// fork() in a process that already used the transport: the child must get a transport thread, a
// connection pool and a runtime pool of its own (the parent's threads do not exist in the child,
// so waiting on them would hang), and the parent must carry on as if nothing happened.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "support/mock_server.hpp"
#include "support/run_coro.hpp"
#include "transport/http/http_client.hpp"

// The process whose calls of curl_share_init stall, and for how long; 0: none. A forked child has
// another pid and goes straight through.
static std::atomic<pid_t> g_stall_share_init_pid{0};
static std::atomic<int> g_stall_share_init_ms{0};
static std::atomic<bool> g_share_init_stalled{false};

// Stands in front of libcurl's curl_share_init in this test binary (a definition in the executable
// wins over the shared library's). Only the transport engine's build calls it, with the shared
// client's cell taken: a stall here holds a thread inside the first build of that client.
extern "C" CURLSH* curl_share_init(void) {
  using Real = CURLSH* (*)();
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_share_init"));
  if (g_stall_share_init_pid.load() == getpid()) {
    g_share_init_stalled = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_stall_share_init_ms.load()));
  }
  return real != nullptr ? real() : nullptr;
}

namespace welko::transport {
namespace {

namespace asio = boost::asio;
using core::Result;
using testing::MockServer;

std::shared_ptr<HttpClient> client() {
  auto c = build_http_client(ClientSettings{}, 5000, 20'000, ProxyConfig{});
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

Result<ClientResponse> send(const std::shared_ptr<HttpClient>& c, const std::string& url) {
  HttpRequest r;
  r.url = url;
  auto built = build_request(c, r);
  if (!built.ok()) return built.error();
  return testing::run_coro(send_request(std::move(*built)));
}

// The rest of a body, or its error text.
std::string read_all(BodyStream& body) {
  return testing::run_coro([](BodyStream& b) -> asio::awaitable<std::string> {
    std::string out;
    while (auto item = co_await b.next()) {
      if (!item->ok()) co_return "error: " + item->error().message();
      out += item->value();
    }
    co_return out;
  }(body));
}

// A GET read to its end: the body, or the error text.
std::string fetch(const std::shared_ptr<HttpClient>& c, const std::string& url) {
  auto r = send(c, url);
  if (!r.ok()) return "error: " + r.error().message();
  return read_all(*r->body);
}

// Whether a job posted to the runtime pool runs within a generous bound.
bool runtime_runs_work() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(core::runtime_executor(), [done] { done->set_value(); });
  return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// How many descriptors of this process are TCP sockets connected to 127.0.0.1:`port`.
int sockets_to(int port) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      ++count;
  }
  closedir(dir);
  return count;
}

// The connection number the server saw for the request to `path`; 0 when there was none.
std::int64_t connection_of(const boost::json::array& requests, std::string_view path) {
  for (const auto& r : requests) {
    if (r.at("path").as_string() == path) return r.at("connection").as_int64();
  }
  return 0;
}

TEST(Fork, ChildGetsItsOwnTransportAndRuntimeWhileTheParentCarriesOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer: it ends a child of a multi-threaded process that starts "
                  "a thread, and the child starts its own transport and runtime threads";
#endif
  MockServer srv;
  srv.set_default(R"({"status":200,"body":"ok"})");
  auto c = client();
  ASSERT_EQ(fetch(c, srv.url() + "/parent-before"), "ok");
  ASSERT_TRUE(runtime_runs_work());
  // A response in flight across the fork: its body is still being sent when the child starts.
  srv.enqueue(R"({"chunks":[{"data":"a"},{"data":"b","delay_ms":300}]})");
  auto held = send(c, srv.url() + "/held");
  ASSERT_TRUE(held.ok());
  ASSERT_GE(sockets_to(srv.port()), 1);  // the held one, which is also the pooled one
  // The transport thread takes the first chunk, which comes with the head, before the fork (the
  // second is 300 ms away, so the response is still in flight). A child forked while another
  // thread allocates can deadlock under AddressSanitizer, whose allocator does not reset its locks
  // in a child; on two cores the transport thread may still be storing that chunk at the fork.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The child reports through its exit status only; _exit skips the parent's destructors (the
    // mock server object would otherwise stop the server).
    alarm(60);  // a hang becomes SIGALRM instead of a stuck test
    int failures = 0;
    // The child holds no copy of the parent's connections (the pooled one and the one in flight):
    // a copy would keep a connection the parent closes open towards the server.
    if (sockets_to(srv.port()) != 0) failures |= 16;
    // The parent's transfer is not the child's to read: an error at once, not a wait forever.
    if (read_all(*held->body).find("cannot be read after fork()") == std::string::npos)
      failures |= 1;
    held->body.reset();  // dropping it must not touch the parent's engine either
    if (fetch(c, srv.url() + "/child") != "ok") failures |= 2;
    if (fetch(c, srv.url() + "/child-again") != "ok") failures |= 4;
    if (!runtime_runs_work()) failures |= 8;
    _exit(failures);
  }

  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 900 && waited == 0; ++i) {  // up to 90 s
    waited = waitpid(pid, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waited == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  // Bits: 1 inherited body, 2 and 4 requests, 8 runtime pool, 16 inherited sockets.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's transfer went on undisturbed, and so does its pool.
  EXPECT_EQ(read_all(*held->body), "ab");
  EXPECT_EQ(fetch(c, srv.url() + "/parent-after"), "ok");
  EXPECT_TRUE(runtime_runs_work());

  // The child never spoke on a connection of the parent's pool; the parent still reuses its own.
  const auto reqs = srv.requests();
  const auto before = connection_of(reqs, "/parent-before");
  const auto held_conn = connection_of(reqs, "/held");
  const auto child = connection_of(reqs, "/child");
  const auto after = connection_of(reqs, "/parent-after");
  ASSERT_NE(child, 0);
  EXPECT_NE(child, before);
  EXPECT_NE(child, held_conn);
  EXPECT_EQ(connection_of(reqs, "/child-again"), child);
  EXPECT_TRUE(after == before || after == held_conn) << "parent request on connection " << after;
}

// Regression: the shared client's cell was guarded by a plain mutex, held for the whole first
// build; a child forked while another thread built found it held for good (its holder does not
// exist there), and the child's first call waited for ever.
TEST(Fork, ChildForkedDuringTheSharedClientsFirstBuildBuildsItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer: it ends a child of a multi-threaded process that starts "
                  "a thread, and the child starts its own transport thread";
#endif
  // A process of its own, where nothing has built the shared client yet: the test binary's other
  // tests may have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto first_build_with_a_fork_inside = [] {
    MockServer srv;
    srv.set_default(R"({"status":200,"body":"ok"})");
    const auto first_call = [&srv] {
      auto c = shared_json_client();
      return c.ok() ? fetch(*c, srv.url() + "/") : "error: " + c.error().message();
    };
    g_stall_share_init_ms = 1000;
    g_stall_share_init_pid = getpid();
    std::string parent_answer;
    std::thread builder([&] { parent_answer = first_call(); });
    while (!g_share_init_stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // a hang becomes SIGALRM
      _exit(first_call() == "ok" ? 0 : 1);
    }
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 300 && waited == 0; ++i) {  // up to 30 s
      waited = waitpid(pid, &status, WNOHANG);
      if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waited == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    builder.join();
    // 0 when both answered; else 1 for the child's call, 2 for the parent's.
    _exit((WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1) |
          (parent_answer == "ok" ? 0 : 2));
  };
  EXPECT_EXIT(first_build_with_a_fork_inside(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace welko::transport
