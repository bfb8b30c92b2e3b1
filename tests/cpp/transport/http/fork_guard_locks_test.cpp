// fork() while other threads hold welko's process-wide locks. A plain lock held at the fork stays
// held in the child for ever (its holder does not exist there), and the child's first log line,
// test capture, proxy lookup or TLS handshake would wait on it. Each test runs in a forked harness
// process, so that the logging set-up and the redirected standard error stay out of this test
// binary; the harness keeps threads busy on the locks and forks many children, each of which must
// take the same locks and exit 0. A child that hangs is ended by its alarm (a non-zero status).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/log/logging.hpp"
#include "core/runtime/fork_guard.hpp"
#include "transport/http/proxy_config.hpp"
#include "transport/http/tls_roots.hpp"

namespace welko::transport {
namespace {

constexpr int kForks = 200;
constexpr unsigned kChildAlarmSeconds = 30;

// Under AddressSanitizer or ThreadSanitizer the forks stand on the sanitizer's allocator, which
// keeps no fork handlers: a child forked while a busy thread holds one of its locks hangs in its
// first allocation (a child ended by its alarm in one of 200).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WELKO_SKIP_UNDER_SANITIZER()                                                          \
  GTEST_SKIP() << "under a sanitizer: forks while other threads allocate, and the child can " \
                  "deadlock on a lock of the sanitizer's allocator that one of them held"
#else
#define WELKO_SKIP_UNDER_SANITIZER() (void)0
#endif

// Runs `body` in a forked process and yields its exit code; -1 when it died of a signal or did not
// end within `limit` (it is then killed). The child leaves by _exit: the parent's destructors and
// atexit handlers are not the child's to run.
int run_forked(const std::function<int()>& body, std::chrono::seconds limit) {
  const pid_t pid = fork();
  if (pid == -1) return -1;
  if (pid == 0) {
    alarm(static_cast<unsigned>(limit.count()));  // a hang becomes SIGALRM
    _exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r == -1 || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Threads that run `work` in a loop until destroyed.
class Busy {
 public:
  void add(std::function<void()> work) {
    threads_.emplace_back([this, w = std::move(work)] {
      while (!stop_.load(std::memory_order_relaxed)) w();
    });
  }
  ~Busy() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// kForks children of a process whose other threads keep working; the number that failed.
int fork_children(const std::function<int(int)>& child) {
  int failed = 0;
  for (int i = 0; i < kForks; ++i) {
    if (run_forked([&] { return child(i); }, std::chrono::seconds(kChildAlarmSeconds)) != 0)
      ++failed;
  }
  return failed;
}

TEST(ForkLocks, ChildLogsToStandardErrorWhileParentThreadsLog) {
  WELKO_SKIP_UNDER_SANITIZER();
  const int harness = run_forked(
      [] {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull < 0 || dup2(devnull, STDERR_FILENO) < 0) return 100;
        unsetenv("WELKO_LOG");  // the set-up must come from the level given here
        unsetenv("WELKO_LOG_LEVEL");
        core::init_logging_once("trace");
        if (!core::log_enabled(core::LogLevel::Trace, core::kHttpLogTarget)) return 101;
        int failed = 0;
        {
          Busy busy;
          for (int t = 0; t < 2; ++t) {
            busy.add([t] {
              core::LogSpan span(core::LogLevel::Debug, core::kHttpLogTarget, "http_request",
                                 {{"attempt", t}});
              WELKO_LOG(core::LogLevel::Info, core::kHttpLogTarget, &span, "parent", {"thread", t},
                        {"text", "a fairly ordinary line of some length"});
            });
          }
          failed = fork_children([](int i) {
            core::LogSpan span(core::LogLevel::Info, core::kHttpLogTarget, "child_span",
                               {{"i", i}});
            for (int k = 0; k < 3; ++k)
              WELKO_LOG(core::LogLevel::Warn, core::kHttpLogTarget, &span, "child", {"k", k});
            return core::log_enabled(core::LogLevel::Debug, core::kWsLogTarget) ? 0 : 1;
          });
        }
        return failed == 0 ? 0 : 1;
      },
      std::chrono::seconds(600));
  EXPECT_EQ(harness, 0);
}

TEST(ForkLocks, ChildTakesCaptureProxyAndSharedLocksWhileParentThreadsHoldThem) {
  WELKO_SKIP_UNDER_SANITIZER();
  const int harness = run_forked(
      [] {
        const ProxyConfig proxy{"http://127.0.0.1:9", std::nullopt, std::nullopt, "localhost"};
        if (!install_proxy_config(proxy)) return 100;
        X509_STORE* parent_store = embedded_root_store();
        if (parent_store == nullptr) return 101;

        static constinit core::ForkSafeSharedMutex mu;
        static int guarded_a = 0, guarded_b = 0;
        int failed = 0;
        {
          Busy busy;
          busy.add([] {
            std::unique_lock g(mu);
            ++guarded_a;
            ++guarded_b;
          });
          busy.add([] {
            std::shared_lock g(mu);
            (void)(guarded_a == guarded_b);
          });
          // Capture start and end replace the logging config; the logger pushes into the capture.
          // Paced: every capture leaves a few hundred bytes behind (see core::ScopedLogCapture).
          busy.add([] {
            {
              core::ScopedLogCapture cap("welko=trace");
              WELKO_LOG(core::LogLevel::Info, core::kHttpLogTarget, nullptr, "captured");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          });
          busy.add(
              [] { WELKO_LOG(core::LogLevel::Info, core::kHttpLogTarget, nullptr, "captured"); });
          busy.add([&proxy] { (void)(proxy_config_snapshot() == proxy); });
          // What a handshake verifying a peer holds: the store's own lock.
          busy.add([parent_store] {
            X509_STORE_lock(parent_store);
            X509_STORE_unlock(parent_store);
          });

          failed = fork_children([&proxy, parent_store](int i) {
            int bad = 0;
            // The child can take the lock a parent thread held at the fork. It cannot promise the
            // guarded data is whole: a fork in the middle of a writer's update leaves it half
            // done, which is why the real users publish whole values (a pointer swap).
            { std::unique_lock g(mu); }
            { std::shared_lock g(mu); }
            if (proxy_config_snapshot() != proxy) bad |= 2;
            if (install_proxy_config(ProxyConfig{})) bad |= 4;  // still set once
            {
              // The parent's capture (if one was active at the fork) is replaced, not joined.
              core::ScopedLogCapture cap("welko=info");
              WELKO_LOG(core::LogLevel::Info, core::kHttpLogTarget, nullptr, "child");
              if (cap.count("child") != 1 || cap.count("captured") != 0) bad |= 8;
            }
            // Parsing the bundle costs tens of milliseconds: a few children are enough.
            if (i % 40 == 0) {
              X509_STORE* store = embedded_root_store();
              if (store == nullptr || store == parent_store || store != embedded_root_store()) {
                bad |= 16;
              } else {
                X509_STORE_lock(store);
                X509_STORE_unlock(store);
              }
            }
            return bad;
          });
        }
        return failed == 0 ? 0 : 1;
      },
      std::chrono::seconds(600));
  EXPECT_EQ(harness, 0);
}

// The lock itself, without a fork: writers exclude everyone, readers see no half-done update.
TEST(ForkLocks, SharedMutexExcludesWritersFromEachOtherAndFromReaders) {
  core::ForkSafeSharedMutex mu;
  long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        std::unique_lock g(mu);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        std::shared_lock g(mu);
        if (a != b) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, 60000);
  EXPECT_EQ(b, 60000);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace welko::transport
