#pragma once
// A Recorder for tests that keeps what it receives, in arrival order, two ways: every operation as
// a short text (`ops()`: "begin_call test.scripted scripted-1 tagged", "finish_call success stop")
// and the transport reports as typed events (`events()`, `exchanges()`, `closes()`). Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/provider_record.hpp"
#include "core/recorder.hpp"
#include "core/records/call_options.hpp"

namespace welko::testing {

class FakeRecorder final : public core::Recorder {
 public:
  struct Exchange {
    std::string call_id;
    core::HttpExchange exchange;
  };
  struct FinishStream {
    std::string call_id;
    std::uint32_t attempt;
    core::ResponseRecord response;
    std::optional<std::string> error;
  };
  struct Close {
    std::string call_id;
  };
  using Event = std::variant<Exchange, FinishStream, Close>;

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
  void record_exchange(std::string_view call_id, core::HttpExchange e) override {
    std::lock_guard g(mu_);
    ops_.push_back("record_exchange");
    events_.push_back(Exchange{std::string(call_id), std::move(e)});
  }
  void finish_stream_exchange(std::string_view call_id, std::uint32_t attempt,
                              core::ResponseRecord r, std::optional<std::string> error) override {
    std::lock_guard g(mu_);
    ops_.push_back("finish_stream_exchange");
    events_.push_back(FinishStream{std::string(call_id), attempt, std::move(r), std::move(error)});
  }
  void finish_call(std::string_view, const core::OutcomeRecord& outcome) override {
    std::string text = "finish_call " + std::string(core::outcome_status_name(outcome.status));
    if (outcome.finish_reason) text += " " + *outcome.finish_reason;
    if (outcome.error) text += " " + *outcome.error;
    std::lock_guard g(mu_);
    ops_.push_back(std::move(text));
    outcomes_.push_back(outcome);
  }
  void close_transport(std::string_view call_id) override {
    std::lock_guard g(mu_);
    ops_.push_back("close_transport");
    events_.push_back(Close{std::string(call_id)});
  }
  void flush() override {}
  core::Status flush_result() override { return core::ok_status(); }

  std::vector<std::string> ops() const {
    std::lock_guard g(mu_);
    return ops_;
  }
  std::vector<core::OutcomeRecord> outcomes() const {
    std::lock_guard g(mu_);
    return outcomes_;
  }
  std::vector<Event> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<core::HttpExchange> exchanges() const {
    std::vector<core::HttpExchange> out;
    for (const auto& e : events()) {
      if (auto* x = std::get_if<Exchange>(&e)) out.push_back(x->exchange);
    }
    return out;
  }
  std::size_t closes() const {
    std::size_t n = 0;
    for (const auto& e : events()) n += std::holds_alternative<Close>(e);
    return n;
  }

 private:
  void log(std::string s) {
    std::lock_guard g(mu_);
    ops_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<core::OutcomeRecord> outcomes_;
  std::vector<Event> events_;
};

}  // namespace welko::testing
