#pragma once
// A Recorder that keeps every transport report, in arrival order, for assertions. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/recorder.hpp"

namespace welko::transport::testing {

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

  void begin_call(std::string_view, const core::CallOptions&, std::string_view,
                  std::string_view) override {}
  void attach_session(std::string_view, std::string_view, std::uint32_t) override {}
  void set_provider_record(std::string_view, const core::ProviderRecord&) override {}
  void record_exchange(std::string_view call_id, core::HttpExchange e) override {
    std::lock_guard g(mu_);
    events_.push_back(Exchange{std::string(call_id), std::move(e)});
  }
  void finish_stream_exchange(std::string_view call_id, std::uint32_t attempt,
                              core::ResponseRecord r, std::optional<std::string> error) override {
    std::lock_guard g(mu_);
    events_.push_back(FinishStream{std::string(call_id), attempt, std::move(r), std::move(error)});
  }
  void finish_call(std::string_view, const core::OutcomeRecord&) override {}
  void close_transport(std::string_view call_id) override {
    std::lock_guard g(mu_);
    events_.push_back(Close{std::string(call_id)});
  }
  void flush() override {}
  core::Status flush_result() override { return core::ok_status(); }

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
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace welko::transport::testing
