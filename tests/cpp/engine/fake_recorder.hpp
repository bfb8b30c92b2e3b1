/*
 * Provides test doubles for the engine's recording hooks. FakeRecorder turns each Recorder
 * callback into one text line in a mutex-guarded list, and FakeSessionStore logs each registration
 * and hands out increasing step numbers. ScopedRecording installs them as the process-wide
 * recorder and session store and sets both back to null when it is destroyed, so a nested or
 * overlapping instance clears the outer one's installation when it ends.
 */
#pragma once
// A Recorder and a SessionStore for engine tests that log every operation they receive, in order,
// as short texts ("begin_call call-1 test.scripted scripted-1", "finish_call call-1 success stop").

#include <mutex>
#include <string>
#include <vector>

#include "core/provider_record.hpp"
#include "core/recorder.hpp"
#include "core/records/call_options.hpp"
#include "engine/recording/recorder_slot.hpp"
#include "engine/recording/session_store.hpp"

namespace welko::engine::testing {

class FakeRecorder final : public core::Recorder {
 public:
  // Returns a copy taken under the lock, so a test can read it while engine threads are still
  // logging.
  std::vector<std::string> ops() const {
    std::lock_guard g(mu_);
    return ops_;
  }
  std::vector<core::OutcomeRecord> outcomes() const {
    std::lock_guard g(mu_);
    return outcomes_;
  }

  // The line says "tagged" only when options.call_id and the recording context's call id both
  // equal the id passed in. A missing recording context gives "untagged".
  void begin_call(std::string_view call_id, const core::CallOptions& options,
                  std::string_view provider_id, std::string_view model_id) override {
    // The options must already carry the call id and the recording context.
    const bool tagged = options.call_id == std::string(call_id) && options.recording &&
                        options.recording->call_id == call_id;
    log("begin_call " + std::string(provider_id) + " " + std::string(model_id) +
        (tagged ? " tagged" : " untagged"));
  }
  void attach_session(std::string_view, std::string_view session_id, std::uint32_t step) override {
    log("attach_session " + std::string(session_id) + " " + std::to_string(step));
  }
  void set_provider_record(std::string_view, const core::ProviderRecord& record) override {
    log("set_provider_record " + record.provider);
  }
  void record_exchange(std::string_view, core::HttpExchange) override { log("record_exchange"); }
  void finish_stream_exchange(std::string_view, std::uint32_t, core::ResponseRecord,
                              std::optional<std::string>) override {
    log("finish_stream_exchange");
  }
  // Finish reason and error are appended only when present. Text and outcome are pushed under one
  // lock, so ops_ and outcomes_ stay in step.
  void finish_call(std::string_view, const core::OutcomeRecord& outcome) override {
    std::string text = "finish_call " + std::string(core::outcome_status_name(outcome.status));
    if (outcome.finish_reason) text += " " + *outcome.finish_reason;
    if (outcome.error) text += " " + *outcome.error;
    std::lock_guard g(mu_);
    ops_.push_back(std::move(text));
    outcomes_.push_back(outcome);
  }
  void close_transport(std::string_view) override { log("close_transport"); }
  void flush() override {}
  core::Status flush_result() override { return core::ok_status(); }

 private:
  void log(std::string s) {
    std::lock_guard g(mu_);
    ops_.push_back(std::move(s));
  }
  // Mutable so the const accessors can take the lock.
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<core::OutcomeRecord> outcomes_;
};

class FakeSessionStore final : public SessionStore {
 public:
  // Every registration returns the next step number, starting at 0, whether or not a call id is
  // given. The call id is copied into the entry only when present.
  SessionCallEntry register_call(std::string_view session_id,
                                 std::optional<std::string_view> call_id, bool inferred) override {
    std::lock_guard g(mu_);
    registered.push_back(std::string(session_id) + (call_id ? " recorded" : " unrecorded") +
                         (inferred ? " inferred" : " explicit"));
    return SessionCallEntry{call_id ? std::optional<std::string>(*call_id) : std::nullopt,
                            next_step_++};
  }
  // Written under mu_ but read by tests directly, so read it only after the registering calls have
  // returned.
  std::vector<std::string> registered;

 private:
  std::mutex mu_;
  std::uint32_t next_step_ = 0;
};

// Installs a recorder (and optionally a session store) for one test; removes both at the end.
struct ScopedRecording {
  // Created even when with_recorder is false, so recorder->ops() stays callable. It is then simply
  // not installed.
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeSessionStore> store;
  explicit ScopedRecording(bool with_recorder = true, bool with_store = false) {
    if (with_recorder) set_global_recorder(recorder);
    if (with_store) {
      store = std::make_shared<FakeSessionStore>();
      set_session_store(store);
    }
  }
  // Clears both globals even when only one was installed.
  ~ScopedRecording() {
    set_global_recorder(nullptr);
    set_session_store(nullptr);
  }
};

}  // namespace welko::engine::testing
