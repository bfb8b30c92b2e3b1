// Resuming a paused transfer when memory runs out inside curl_easy_pause, on either kind of engine
// (the transport thread's, and a blocking call's own). libcurl replays the data it held back
// through the write callback before curl_easy_pause returns, and updates its socket books there;
// an allocation that fails in either place must fail the transfer (never a body that ends short as
// if complete), and an engine whose books may be torn must not be used again (libcurl 7.88 divides
// by zero in a later transfer on that socket number). And the transport thread's wait
// (curl_multi_poll) failing other than for memory.
//
// This binary stands in front of the C library's allocator (malloc and its kin below forward to
// glibc's __libc_* entry points), of curl_easy_pause and of curl_multi_poll, which the engine's
// static library binds to here at link time: the Kth allocation made inside curl_easy_pause, on
// any thread, fails; a poll fails while one is armed. The stand-ins cost one check when no failure
// is armed. Not under a sanitizer, whose runtime owns the allocator.

#include <gtest/gtest.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/block_on.hpp"
#include "support/http_client_cases.hpp"
#include "support/mock_server.hpp"
#include "support/run_coro.hpp"
#include "transport/http/http_client.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Set by curl_easy_pause below while it runs on this thread: only those allocations count.
constinit thread_local bool t_in_pause = false;
std::atomic<long> g_fail_at{0};  // the allocation to fail, counted from 1; 0: none
std::atomic<long> g_counted{0};
std::atomic<bool> g_fired{false};
std::atomic<long> g_pauses{0};
std::atomic<bool> g_poll_fails{false};  // every curl_multi_poll fails while set
std::atomic<long> g_failed_polls{0};

bool this_one_fails() noexcept {
  if (!t_in_pause || g_fail_at.load(std::memory_order_relaxed) == 0) return false;
  if (g_counted.fetch_add(1, std::memory_order_relaxed) + 1 != g_fail_at.load()) return false;
  g_fired.store(true);
  errno = ENOMEM;
  return true;
}

void arm(long k) {
  g_counted = 0;
  g_fired = false;
  g_pauses = 0;
  g_fail_at = k;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return this_one_fails() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) {
  return this_one_fails() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) {
  if (ptr != nullptr && size == 0) return __libc_realloc(ptr, size);  // a release
  return this_one_fails() ? nullptr : __libc_realloc(ptr, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  return this_one_fails() ? nullptr : __libc_memalign(alignment, size);
}
// aligned_alloc is welko's own (core/runtime/handler_reserve.cpp), which allocates through
// memalign above.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

CURLcode curl_easy_pause(CURL* handle, int action) {
  using Pause = CURLcode (*)(CURL*, int);
  static const Pause real = reinterpret_cast<Pause>(dlsym(RTLD_NEXT, "curl_easy_pause"));
  g_pauses.fetch_add(1);
  t_in_pause = true;
  const CURLcode rc = real(handle, action);
  t_in_pause = false;
  return rc;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* numfds) {
  using Poll = CURLMcode (*)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  static const Poll real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "curl_multi_poll"));
  if (g_poll_fails.load()) {
    g_failed_polls.fetch_add(1);
    return CURLM_INTERNAL_ERROR;
  }
  return real(multi, extra_fds, extra_nfds, timeout_ms, numfds);
}

}  // extern "C"

namespace welko::transport {
namespace {

namespace asio = boost::asio;
using core::Result;

// Runs `work` as a blocking call does: on the calling thread's own context and engine.
template <class T>
T run_blocking(asio::awaitable<T> work) {
  std::unique_ptr<asio::io_context> fresh;
  asio::io_context& ctx = core::blocking_call_context(fresh);
  std::optional<T> out;
  asio::co_spawn(
      ctx,
      [&out, w = std::move(work)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(w));
      },
      asio::detached);
  core::run_until_done(ctx);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

// GETs `url` and reads the body, with one stall after the first chunk: long enough for the server
// to fill the buffer, so that the transfer pauses, and resumes once the reader drains it.
asio::awaitable<Result<std::string>> read_with_a_stall(std::shared_ptr<HttpClient> c,
                                                       std::string url) {
  auto built = build_request(c, testing::get(url));
  if (!built.ok()) co_return built.error();
  auto resp = co_await send_request(std::move(*built));
  if (!resp.ok()) co_return resp.error();
  std::string body;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool first = true; auto item = co_await resp->body->next(); first = false) {
    if (!item->ok()) co_return item->error();
    body += item->value();
    if (first) {
      timer.expires_after(std::chrono::milliseconds(30));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return body;
}

// For each K, the Kth allocation inside curl_easy_pause fails while a 4 MiB body is read (it
// pauses and resumes): the read ends with the whole body or with the out-of-memory error, never
// with a shorter body, and the next two reads get the whole body. Once K passes the allocations a
// read makes there, nothing fails any more and the sweep ends.
void sweep_resume_failures(bool on_transport_thread) {
  testing::MockServer srv;
  auto client = testing::direct_client(20000);
  const auto read = [&] {
    auto work = read_with_a_stall(client, srv.url() + "/big");
    return on_transport_thread ? testing::run_coro(std::move(work)) : run_blocking(std::move(work));
  };
  long failed = 0;
  for (long k = 1;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " inside curl_easy_pause fails");
    const std::size_t size = testing::enqueue_big_body(srv);
    arm(k);
    const Result<std::string> armed = read();
    const bool fired = g_fired.load();
    const long pauses = g_pauses.load();
    arm(0);
    ASSERT_GT(pauses, 0) << "the body never paused: nothing was tried";
    if (armed.ok()) {
      EXPECT_EQ(armed->size(), size) << "a body cut short ended as if complete";
    } else {
      ++failed;
      EXPECT_NE(armed.error().message().find("out of memory"), std::string::npos)
          << core::fmt_core_error(armed.error());
    }
    for (int i = 0; i < 2; ++i) {
      const std::size_t next_size = testing::enqueue_big_body(srv);
      const Result<std::string> next = read();
      ASSERT_TRUE(next.ok()) << core::fmt_core_error(next.error());
      EXPECT_EQ(next->size(), next_size);
    }
    if (!fired) {
      std::printf("%ld allocations inside curl_easy_pause, %ld of them failed a read\n", k - 1,
                  failed);
      break;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(failed, 0) << "no failure inside curl_easy_pause reached the reader";
}

TEST(CurlEngine, AResumeThatRanOutOfMemoryFailsItsTransferOnTheTransportThread) {
  sweep_resume_failures(true);
}

TEST(CurlEngine, AResumeThatRanOutOfMemoryFailsItsTransferOnABlockingCallsEngine) {
  sweep_resume_failures(false);
}

// Descriptors open in this process (the server runs in a process of its own).
long open_descriptors() {
  long n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The transport thread's wait fails (not for memory) while a request is under way: before, the
// loop spun on the failing wait and the request went on. It fails at once with a retryable
// transport error that names the wait, and the next request works. (The failed request may never
// have reached the server: both are answered by the same script.) Each such failure leaves
// nothing behind: the multi handle it replaced was leaked before, with its wake-up pair (two
// descriptors) and its idle connections, on every failure.
TEST(CurlEngine, AFailedWaitFailsTheTransportThreadsTransfersAndTheNextOneWorks) {
  testing::MockServer srv;
  auto client = testing::direct_client(20000);
  // Late enough that the transfer must wait for it: a reply already in when libcurl first reads
  // (a loaded machine) would finish the transfer before any wait.
  srv.set_default(R"({"status":200,"body":"ok","delay_ms":50})");
  const auto fail_one_then_succeed = [&] {
    g_failed_polls = 0;
    g_poll_fails = true;
    const Result<std::string> failed = testing::run_coro(testing::fetch_body(client, srv.url()));
    g_poll_fails = false;
    EXPECT_GT(g_failed_polls.load(), 0);
    ASSERT_FALSE(failed.ok()) << "the transfer went on after its wait failed";
    EXPECT_NE(failed.error().message().find("curl_multi_poll"), std::string::npos)
        << core::fmt_core_error(failed.error());
    ASSERT_NE(failed.error().api(), nullptr) << core::fmt_core_error(failed.error());
    EXPECT_TRUE(failed.error().api()->is_retryable);

    const Result<std::string> next = testing::run_coro(testing::fetch_body(client, srv.url()));
    ASSERT_TRUE(next.ok()) << core::fmt_core_error(next.error());
    EXPECT_EQ(*next, "ok");
  };
  fail_one_then_succeed();
  if (::testing::Test::HasFatalFailure()) return;
  const long before = open_descriptors();
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds && !::testing::Test::HasFatalFailure(); ++i) fail_one_then_succeed();
  // One kept connection either way; a leaked handle would add two descriptors a round.
  EXPECT_LE(open_descriptors(), before + 1) << "after " << kRounds << " failed waits";
}

}  // namespace
}  // namespace welko::transport

#else

TEST(CurlEngine, ResumeFailuresNeedTheirOwnAllocator) {
  GTEST_SKIP() << "the sanitizer's runtime owns the allocator";
}

#endif
