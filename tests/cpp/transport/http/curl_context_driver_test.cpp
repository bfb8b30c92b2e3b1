// A blocking call's transfer runs on the calling thread (its own multi handle, driven by the
// call's io_context); everything else runs on the transport thread. These cases run the client's
// hard paths as blocking calls: pausing and resuming a body, cancelling a send, dropping a body
// mid-transfer, time-outs, many calling threads, and a connection pool of each engine's own.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/runtime/block_on.hpp"
#include "support/http_client_cases.hpp"
#include "support/mock_server.hpp"
#include "support/run_coro.hpp"
#include "transport/http/http_client.hpp"

namespace welko::transport {
namespace {

namespace asio = boost::asio;
using core::Result;
using testing::direct_client;
using testing::fetch_body;
using testing::get;
using testing::MockServer;

template <class T>
asio::awaitable<void> store(asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}

// Runs `work` as a blocking call does: on the calling thread's own context.
template <class T>
T run_blocking(asio::awaitable<T> work) {
  std::unique_ptr<asio::io_context> fresh;
  asio::io_context& ctx = core::blocking_call_context(fresh);
  std::optional<T> out;
  asio::co_spawn(ctx, store(std::move(work), &out), asio::detached);
  core::run_until_done(ctx);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

// libcurl does not support one connection cache used by threads that run at the same time: each
// engine keeps its own. A blocking call reuses what its thread's last call kept alive; the
// transport thread and another calling thread each open their own connection.
TEST(BlockingCallTransfer, EachDrivingThreadKeepsItsOwnConnections) {
  MockServer srv;
  srv.set_default(R"({"status":200,"body":"ok"})");
  auto client = direct_client();
  enum class Driver { ThisThread, TransportThread, OtherThread };
  static const Driver kRounds[] = {Driver::ThisThread, Driver::TransportThread, Driver::OtherThread,
                                   Driver::ThisThread};
  for (const Driver driver : kRounds) {
    SCOPED_TRACE(static_cast<int>(driver));
    // Three calls in a row, each driven where the round says (the other thread makes all three).
    std::vector<Result<std::string>> got;
    auto three = [&] {
      for (int i = 0; i < 3; ++i) {
        got.push_back(driver == Driver::TransportThread
                          ? testing::run_coro(fetch_body(client, srv.url() + "/r"))
                          : run_blocking(fetch_body(client, srv.url() + "/r")));
      }
    };
    if (driver == Driver::OtherThread) {
      std::thread(three).join();
    } else {
      three();
    }
    for (const auto& r : got) {
      ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
      EXPECT_EQ(*r, "ok");
    }
  }
  EXPECT_EQ(srv.connections(), 3);
}

TEST(BlockingCallTransfer, BodyFasterThanItsReaderPausesAndResumes) {
  MockServer srv;
  const std::size_t size = testing::enqueue_big_body(srv);
  auto got = run_blocking(testing::read_slowly(direct_client(), srv.url() + "/big"));
  ASSERT_TRUE(got.ok()) << core::fmt_core_error(got.error());
  ASSERT_EQ(got->size(), size);
}

TEST(BlockingCallTransfer, CancelledSendAndDroppedBodyEndTheCallAndTheConnection) {
  MockServer srv;
  srv.enqueue(R"({"delay_ms":3000,"body":"late"})");
  auto client = direct_client();
  auto raced = run_blocking(testing::send_racing_a_timer(client, srv.url() + "/slow"));
  ASSERT_TRUE(raced.ok());
  EXPECT_EQ(*raced, 1);
  EXPECT_EQ(srv.wait_closed(8000), 0);

  srv.enqueue(R"({"chunks":[{"data":"first"},{"data":"second","delay_ms":300}],"after":"stall"})");
  auto dropped = run_blocking(
      [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<Result<std::string>> {
        auto built = build_request(c, get(url));
        auto resp = co_await send_request(std::move(*built));
        if (!resp.ok()) co_return resp.error();
        auto first = co_await resp->body->next();
        co_return first->value();  // the body is dropped here, mid-stream
      }(client, srv.url() + "/stall"));
  ASSERT_TRUE(dropped.ok()) << core::fmt_core_error(dropped.error());
  EXPECT_EQ(*dropped, "first");
  EXPECT_EQ(srv.wait_closed(8000), 0);

  // The thread's engine is free again: the next call works.
  srv.enqueue(R"({"body":"next"})");
  auto next = run_blocking(fetch_body(client, srv.url() + "/n"));
  ASSERT_TRUE(next.ok()) << core::fmt_core_error(next.error());
  EXPECT_EQ(*next, "next");
}

TEST(BlockingCallTransfer, ClientTimeOutEndsTheCall) {
  MockServer srv;
  srv.enqueue(R"({"delay_ms":5000,"body":"late"})");
  auto r = run_blocking(fetch_body(direct_client(200), srv.url() + "/slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::ApiCall);
}

// The per-request settings reach a blocking call's transfer as they reach the transport thread's:
// peer verification (a self-signed server is refused) and the proxy (a dead one fails the call,
// which a direct request would not).
TEST(BlockingCallTransfer, TlsVerificationAndProxySettingsApply) {
  MockServer tls(/*tls=*/true);
  tls.set_default(R"({"status":200,"body":"ok"})");
  auto refused = run_blocking(fetch_body(direct_client(), tls.url() + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();

  MockServer srv;
  srv.set_default(R"({"status":200,"body":"ok"})");
  auto proxied = build_http_client(
      ClientSettings{}, 5000, 0,
      ProxyConfig{"http://127.0.0.1:9", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(proxied.ok());
  EXPECT_FALSE(run_blocking(fetch_body(*proxied, srv.url() + "/p")).ok());
  auto direct = run_blocking(fetch_body(direct_client(), srv.url() + "/p"));
  ASSERT_TRUE(direct.ok()) << core::fmt_core_error(direct.error());
  EXPECT_EQ(srv.requests().size(), 1u);
}

// A thread's engine keeps the easy handles of finished transfers for the next ones: no option of
// a transfer may reach a later one (its method, body, custom verb or proxy).
TEST(BlockingCallTransfer, AKeptHandleCarriesNothingOfItsLastTransfer) {
  MockServer srv;
  srv.set_default(R"({"status":200,"body":"direct"})");
  // A proxy for plain http is sent the request in absolute form: the mock server answers it.
  MockServer proxy;
  proxy.set_default(R"({"status":200,"body":"proxied"})");
  auto proxied =
      build_http_client(ClientSettings{}, 5000, 0,
                        ProxyConfig{proxy.url(), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(proxied.ok());
  auto direct = direct_client();
  const auto request = [&](HttpMethod method, std::optional<std::string> body) {
    HttpRequest r = get(srv.url() + "/m");
    r.method = method;
    if (body) r.body = BytesBody{SharedBytes(*body), "text/plain"};
    return r;
  };
  const auto send = [](std::shared_ptr<HttpClient> c,
                       HttpRequest r) -> asio::awaitable<Result<std::string>> {
    auto built = build_request(c, r);
    if (!built.ok()) co_return built.error();
    auto resp = co_await send_request(std::move(*built));
    if (!resp.ok()) co_return resp.error();
    co_return co_await read_whole_body(std::move(resp->body), 1 << 20, 0);
  };
  struct Step {
    bool via_proxy;
    HttpMethod method;
    std::optional<std::string> body;
    const char* method_seen;
  };
  static const Step kSteps[] = {
      {true, HttpMethod::Post, "one", "POST"},
      {false, HttpMethod::Get, std::nullopt, "GET"},
      {false, HttpMethod::Put, "two", "PUT"},
      {false, HttpMethod::Post, std::nullopt, "POST"},
      {false, HttpMethod::Delete, std::nullopt, "DELETE"},
      {false, HttpMethod::Get, std::nullopt, "GET"},
  };
  std::size_t direct_seen = 0;
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = kSteps[i];
    auto r =
        run_blocking(send(step.via_proxy ? *proxied : direct, request(step.method, step.body)));
    ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
    EXPECT_EQ(*r, step.via_proxy ? "proxied" : "direct");
    if (step.via_proxy) continue;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), ++direct_seen);
    const auto& seen = reqs.back().as_object();
    EXPECT_EQ(seen.at("method").as_string(), step.method_seen);
    EXPECT_EQ(seen.at("path").as_string(), "/m");
    EXPECT_EQ(seen.at("body").as_string(), step.body.value_or(""));
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A kept handle also keeps the URL it last ran with, parsed: each transfer still goes to its own
// URL, whether the URL is the last one, another on the same server or another server, and a URL
// libcurl cannot parse fails only its own transfer.
TEST(BlockingCallTransfer, AKeptHandleGoesWhereEachTransferSays) {
  MockServer a;
  a.set_default(R"({"status":200,"body":"a"})");
  MockServer b;
  b.set_default(R"({"status":200,"body":"b"})");
  auto client = direct_client();
  struct Step {
    MockServer* server;  // null: the unparsable URL
    const char* path;
  };
  const Step kSteps[] = {{&a, "/one"},  {&a, "/one"}, {&a, "/two"},   {&b, "/one"},
                         {nullptr, ""}, {&a, "/one"}, {&b, "/three"}, {&b, "/three"}};
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = kSteps[i];
    if (step.server == nullptr) {
      auto r = run_blocking(fetch_body(client, "http://127.0.0.1:99999/x"));
      ASSERT_FALSE(r.ok());
      EXPECT_NE(core::fmt_core_error(r.error()).find("URL"), std::string::npos)
          << core::fmt_core_error(r.error());
      continue;
    }
    const std::size_t seen_before = step.server->requests().size();
    auto r = run_blocking(fetch_body(client, step.server->url() + step.path));
    ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
    EXPECT_EQ(*r, step.server == &a ? "a" : "b");
    auto reqs = step.server->requests();
    ASSERT_EQ(reqs.size(), seen_before + 1);
    EXPECT_EQ(reqs.back().as_object().at("path").as_string(), step.path);
  }
}

// A pooled connection's socket stays watched by the engine of the thread that last used it. Calls
// must still find each answer when connections close (announced, or silently while pooled, so
// that a new socket may get the old one's number), and when calls of other threads (on connections
// of their own, which may take a closed socket's number) come between.
TEST(BlockingCallTransfer, PooledSocketsStayWatchedAcrossClosesAndThreads) {
  MockServer srv;
  auto client = direct_client();
  const char* kKeep = R"({"status":200,"body":"keep"})";
  const char* kAnnouncedClose = R"({"status":200,"body":"announced","after":"close"})";
  const char* kSilentClose =
      R"({"status":200,"body":"silent","headers":[["Connection","keep-alive"]],"after":"close"})";
  struct Step {
    const char* script;
    const char* body;
    bool other_thread;
  };
  const Step kSteps[] = {
      {kKeep, "keep", false},
      {kKeep, "keep", true},
      {kKeep, "keep", false},
      {kAnnouncedClose, "announced", false},
      {kKeep, "keep", false},
      {kSilentClose, "silent", false},
      {kKeep, "keep", false},
      {kSilentClose, "silent", true},
      {kKeep, "keep", false},
      {kKeep, "keep", true},
      {kAnnouncedClose, "announced", true},
      {kKeep, "keep", false},
  };
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = kSteps[i];
    srv.enqueue(step.script);
    Result<std::string> r = core::CoreError::other("not run");
    if (step.other_thread) {
      std::thread([&] { r = run_blocking(fetch_body(client, srv.url() + "/k")); }).join();
    } else {
      r = run_blocking(fetch_body(client, srv.url() + "/k"));
    }
    ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
    EXPECT_EQ(*r, step.body);
    // The next call must find the connection closed while pooled, not close as its request goes
    // out: the server may close a moment after its answer, and that race is the retry loop's.
    // Another thread's connection goes with its engine when the thread ends; the one this thread
    // keeps stays open.
    if (step.script != kKeep && !step.other_thread) {
      EXPECT_EQ(srv.wait_closed(), 0);
    }
  }
  EXPECT_EQ(srv.requests().size(), std::size(kSteps));
}

// libcurl's time-out wait outlives each call on the thread's context, uncounted as its work. A
// call must neither be held by it (up to an hour away here: a call held would not return) nor
// miss its own earlier time-out, and the wait may expire while nothing runs the context, then end
// inside a later run that is not a transfer's at all.
TEST(BlockingCallTransfer, ATimeOutWaitLeftBetweenCallsHoldsNoCallAndMissesNone) {
  MockServer srv;
  auto client_for = [](std::uint64_t connect_ms, std::uint64_t total_ms) {
    auto c = build_http_client(ClientSettings{}, connect_ms, total_ms, ProxyConfig{});
    EXPECT_TRUE(c.ok());
    return *c;
  };
  const auto patient = client_for(3'600'000, 0);
  const auto hasty = client_for(5000, 200);
  const auto brief = client_for(5000, 300);
  // Leaves a plain wait behind, the run's only work once the coroutine is done: the run must go
  // on until it ends. A context whose count of work ran short would stop before.
  bool slept = false;
  const auto sleep_on_context = [&slept]() -> asio::awaitable<int> {
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  std::chrono::milliseconds(50));
    t->async_wait([t, &slept](const boost::system::error_code& ec) { slept = !ec; });
    co_return 0;
  };
  // A call made from inside a running call gets a context of its own, destroyed with the wait
  // it leaves behind.
  const auto nested_call = [&]() -> asio::awaitable<std::string> {
    auto inner = run_blocking(fetch_body(patient, srv.url() + "/inner"));
    co_return inner.ok() ? *inner : core::fmt_core_error(inner.error());
  };
  enum Step { kPatient, kHastyOnSlow, kBrief, kIdle, kOtherWork, kNested };
  const Step kSteps[] = {kPatient, kHastyOnSlow, kPatient, kBrief, kIdle,        kOtherWork,
                         kNested,  kPatient,     kBrief,   kIdle,  kHastyOnSlow, kNested};
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    switch (kSteps[i]) {
      case kPatient:
      case kBrief: {
        srv.enqueue(R"({"status":200,"body":"ok"})");
        auto r =
            run_blocking(fetch_body(kSteps[i] == kPatient ? patient : brief, srv.url() + "/f"));
        ASSERT_TRUE(r.ok()) << core::fmt_core_error(r.error());
        EXPECT_EQ(*r, "ok");
        break;
      }
      case kHastyOnSlow: {
        srv.enqueue(R"({"delay_ms":3000,"body":"late"})");
        auto r = run_blocking(fetch_body(hasty, srv.url() + "/slow"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), core::ErrorKind::ApiCall);
        break;
      }
      case kIdle:  // the brief call's wait expires with nothing running the context
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        break;
      case kNested:
        srv.enqueue(R"({"status":200,"body":"inner"})");
        EXPECT_EQ(run_blocking(nested_call()), "inner");
        break;
      case kOtherWork:
        slept = false;
        EXPECT_EQ(run_blocking(sleep_on_context()), 0);
        EXPECT_TRUE(slept);
        break;
    }
  }
}

TEST(BlockingCallTransfer, ManyCallingThreads) {
  MockServer srv;
  srv.set_default(R"({"status":200,"chunks":[{"data":"a"},{"data":"b"},{"data":"c"}]})");
  auto client = direct_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = run_blocking(fetch_body(client, srv.url() + "/c"));
        if (r.ok() && *r == "abc") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  EXPECT_LE(srv.connections(), 40);  // pooled across the threads' engines
}

}  // namespace
}  // namespace welko::transport
