#include "core/runtime/thread_owned.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace welko::core {
namespace {

// What was made and freed, in order, by the threads of one test.
std::mutex g_mu;
std::vector<std::string> g_events;

void note(const char* event) {
  std::lock_guard g(g_mu);
  g_events.emplace_back(event);
}

std::vector<std::string> take_events() {
  std::lock_guard g(g_mu);
  return std::exchange(g_events, {});
}

struct First {
  First() { note("make first"); }
  ~First() { note("free first"); }
};

constinit thread_local ThreadOwned<First> t_first;

// Its destructor uses First, which may be gone by then.
struct UsesFirst {
  ~UsesFirst() {
    note("free uses-first");
    t_first.get();
  }
};

constinit thread_local ThreadOwned<UsesFirst> t_uses_first;

struct Plain {
  Plain() { note("make plain"); }
  ~Plain() { note("free plain"); }
};

static_assert(std::is_trivially_destructible_v<ThreadOwned<First>>,
              "no C++ thread_local destructor may be registered for it");

// The object is made by the first get() on a thread, and only then; a thread gets its own; it is
// freed when the thread ends.
TEST(ThreadOwned, MadeOnFirstUseAndFreedAtThreadExit) {
  take_events();
  // Twice: a thread started after one ended starts with none again.
  for (int round = 0; round < 2; ++round) {
    std::thread([] {
      EXPECT_EQ(t_first.find(), nullptr);
      First* mine = &t_first.get();
      EXPECT_EQ(&t_first.get(), mine);
      EXPECT_EQ(t_first.find(), mine);
      note("thread ends");
    }).join();
  }
  EXPECT_EQ(take_events(), (std::vector<std::string>{"make first", "thread ends", "free first",
                                                     "make first", "thread ends", "free first"}));
  // Each thread its own: an inner thread's object is not its outer thread's, alive meanwhile.
  std::thread([] {
    First* outer = &t_first.get();
    First* inner = nullptr;
    std::thread([&inner] { inner = &t_first.get(); }).join();
    EXPECT_NE(inner, outer);
  }).join();
  take_events();
}

// At a thread's exit: an object whose destructor uses one already freed gets it made anew, and
// that one is freed as well (in the same pass, or in glibc's next round when the list was empty);
// plain thread_locals with destructors go before every object here, whatever the order of first
// use. Every object made is freed.
TEST(ThreadOwned, ThreadExitOrderAndObjectsMadeWhileExiting) {
  struct Case {
    const char* name;
    void (*body)();
    std::vector<std::string> events;
  };
  static const Case kCases[] = {
      {"a neighbour made anew in the same pass",
       [] {
         t_uses_first.get();
         t_first.get();
       },
       {"make first", "free first", "free uses-first", "make first", "free first"}},
      {"made anew when the list was empty",
       [] { t_uses_first.get(); },
       {"free uses-first", "make first", "free first"}},
      {"plain thread_locals first",
       [] {
         thread_local Plain plain;
         (void)&plain;
         t_first.get();
       },
       {"make plain", "make first", "free plain", "free first"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    take_events();
    std::thread(c.body).join();
    EXPECT_EQ(take_events(), c.events);
  }
}

}  // namespace
}  // namespace welko::core
