#include "engine/recording/recorder_slot.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/runtime/fork_guard.hpp"

namespace welko::engine {

namespace {

// A fork-safe lock: a std::shared_mutex taken by another thread reading or replacing the slot at
// a fork stays taken in the child, and the child's next call (or set_global_recorder) would wait
// on it for ever.
struct RecorderSlot {
  core::ForkSafeSharedMutex mu;
  std::shared_ptr<core::Recorder> recorder;  // guarded by mu
};

// Constant-initialised (no static guard that a fork could leave taken) and never destroyed: calls
// may still read the slot while the process exits.
union SlotStorage {
  constexpr SlotStorage() : slot() {}
  ~SlotStorage() {}
  RecorderSlot slot;
};
constinit SlotStorage g_storage;

}  // namespace

std::shared_ptr<core::Recorder> current_recorder() {
  auto& s = g_storage.slot;
  std::shared_lock lock(s.mu);
  return s.recorder;
}

std::shared_ptr<core::Recorder> exchange_global_recorder(std::shared_ptr<core::Recorder> recorder) {
  auto& s = g_storage.slot;
  std::unique_lock lock(s.mu);
  return std::exchange(s.recorder, std::move(recorder));
}

void set_global_recorder(std::shared_ptr<core::Recorder> recorder) {
  // The old recorder is released here, outside the lock: its destructor may wait for its writer.
  (void)exchange_global_recorder(std::move(recorder));
}

}  // namespace welko::engine
