#include "core/runtime/heap_trim.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace welko::core {
namespace {

// Any glibc malloc variable, or a GLIBC_TUNABLES that names a malloc tunable, is the host's own
// setting; names that only resemble one, and other tunables, are not.
TEST(HostSetsMallocSettings, ReadsGlibcsNames) {
  struct Case {
    std::vector<const char*> env;
    bool host_sets;
  };
  static const Case kCases[] = {
      {{}, false},
      {{"PATH=/usr/bin", "HOME=/root", "PYTHONMALLOC=malloc"}, false},
      {{"PATH=/usr/bin", "MALLOC_MMAP_THRESHOLD_=131072"}, true},
      {{"MALLOC_TRIM_THRESHOLD_=0"}, true},
      {{"MALLOC_TOP_PAD_=0"}, true},
      {{"MALLOC_MMAP_MAX_=0"}, true},
      {{"MALLOC_ARENA_MAX=2"}, true},
      {{"MALLOC_CHECK_="}, true},
      {{"GLIBC_TUNABLES=glibc.malloc.trim_threshold=131072"}, true},
      {{"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096:glibc.malloc.arena_max=1"}, true},
      {{"GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096"}, false},
      {{"GLIBC_TUNABLES="}, false},
      {{"MY_MALLOC_ARENA_MAX=2", "XGLIBC_TUNABLES=glibc.malloc.arena_max=1"}, false},
      {{"NOTE=MALLOC_ARENA_MAX=2"}, false},
  };
  for (const Case& c : kCases) {
    std::vector<const char*> env = c.env;
    SCOPED_TRACE(env.empty() ? "(empty)" : env.back());
    env.push_back(nullptr);
    EXPECT_EQ(host_sets_malloc_settings(env.data()), c.host_sets);
  }
  EXPECT_FALSE(host_sets_malloc_settings(nullptr));
}

}  // namespace
}  // namespace welko::core
