#include "core/runtime/heap_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>

#include "core/runtime/fork_guard.hpp"
#include "core/runtime/runtime.hpp"

namespace welko::core {

namespace {

using Clock = std::chrono::steady_clock;

constinit std::atomic<std::int64_t> g_last_use{0};  // Clock ticks of the latest use
// The fork generation (plus one) whose timer is pending; 0 when none. A child sees its parent's
// value, which names another generation, and arms its own.
constinit std::atomic<std::uint64_t> g_armed{0};

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

void wait_quiet(Clock::duration delay) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_executor(), delay);
  timer->async_wait([timer](const boost::system::error_code& ec) {
    if (ec) {
      g_armed.store(0);
      return;
    }
    const Clock::duration idle(now_ticks() - g_last_use.load(std::memory_order_relaxed));
    if (idle < kHeapQuietPeriod) {
      wait_quiet(kHeapQuietPeriod - idle);
      return;
    }
    // A use noted from here on arms a timer of its own; one that slipped in just before only
    // finds its pages given back a little early.
    g_armed.store(0);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  });
}

constinit std::atomic<bool> g_prepared{false};

}  // namespace

void prepare_heap_for_large_replies() {
  if (g_prepared.load(std::memory_order_relaxed) || g_prepared.exchange(true)) return;
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

void note_large_heap_use() {
  prepare_heap_for_large_replies();
  g_last_use.store(now_ticks(), std::memory_order_relaxed);
  const std::uint64_t generation = fork_generation() + 1;
  if (g_armed.exchange(generation) == generation) return;
  wait_quiet(kHeapQuietPeriod);
}

}  // namespace welko::core
