#pragma once
// Engine test helpers around the shared FakeRecorder: a SessionStore that logs the calls it
// registers, and a scope that installs both globally for one test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/recording/recorder_slot.hpp"
#include "engine/recording/session_store.hpp"
#include "support/fake_recorder.hpp"

namespace welko::engine::testing {

class FakeSessionStore final : public SessionStore {
 public:
  SessionCallEntry register_call(std::string_view session_id,
                                 std::optional<std::string_view> call_id, bool inferred) override {
    std::lock_guard g(mu_);
    registered.push_back(std::string(session_id) + (call_id ? " recorded" : " unrecorded") +
                         (inferred ? " inferred" : " explicit"));
    return SessionCallEntry{call_id ? std::optional<std::string>(*call_id) : std::nullopt,
                            next_step_++};
  }
  std::vector<std::string> registered;

 private:
  std::mutex mu_;
  std::uint32_t next_step_ = 0;
};

// Installs a recorder (and optionally a session store) for one test; removes both at the end.
struct ScopedRecording {
  std::shared_ptr<welko::testing::FakeRecorder> recorder =
      std::make_shared<welko::testing::FakeRecorder>();
  std::shared_ptr<FakeSessionStore> store;
  explicit ScopedRecording(bool with_recorder = true, bool with_store = false) {
    if (with_recorder) set_global_recorder(recorder);
    if (with_store) {
      store = std::make_shared<FakeSessionStore>();
      set_session_store(store);
    }
  }
  ~ScopedRecording() {
    set_global_recorder(nullptr);
    set_session_store(nullptr);
  }
};

}  // namespace welko::engine::testing
