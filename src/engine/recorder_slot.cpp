#include "engine/recorder_slot.hpp"

#include <mutex>
#include <shared_mutex>

namespace welko::engine {

namespace {
// Heap-allocated and never destroyed: calls may still read the slot while the process exits.
struct RecorderSlot {
  std::shared_mutex mu;
  std::shared_ptr<core::Recorder> recorder;  // guarded by mu
};
RecorderSlot& slot() {
  static auto* s = new RecorderSlot;
  return *s;
}
}  // namespace

std::shared_ptr<core::Recorder> current_recorder() {
  auto& s = slot();
  std::shared_lock lock(s.mu);
  return s.recorder;
}

void set_global_recorder(std::shared_ptr<core::Recorder> recorder) {
  auto& s = slot();
  std::shared_ptr<core::Recorder> old;
  {
    std::unique_lock lock(s.mu);
    old = std::exchange(s.recorder, std::move(recorder));
  }
  // `old` is released here, outside the lock: a recorder's destructor may join its writer thread.
}

}  // namespace welko::engine
