#pragma once
// A Recorder that has run out of memory: every operation throws std::bad_alloc, as an operation of
// the in-memory ring does when its assembly finds no memory. For the callers that must not let that
// escape (a destructor). Thread-safe: it holds nothing.

#include <new>

#include "core/recorder.hpp"

namespace welko::testing {

class OutOfMemoryRecorder final : public core::Recorder {
 public:
  void begin_call(std::string_view, const core::CallOptions&, std::string_view,
                  std::string_view) override {
    throw std::bad_alloc();
  }
  void attach_session(std::string_view, std::string_view, std::uint32_t) override {
    throw std::bad_alloc();
  }
  void set_provider_record(std::string_view, const core::ProviderRecord&) override {
    throw std::bad_alloc();
  }
  void record_exchange(std::string_view, core::HttpExchange) override { throw std::bad_alloc(); }
  void finish_stream_exchange(std::string_view, std::uint32_t, core::ResponseRecord,
                              std::optional<std::string>) override {
    throw std::bad_alloc();
  }
  void finish_call(std::string_view, const core::OutcomeRecord&) override {
    throw std::bad_alloc();
  }
  void close_transport(std::string_view) override { throw std::bad_alloc(); }
  void flush() override { throw std::bad_alloc(); }
  core::Status flush_result() override { throw std::bad_alloc(); }
};

}  // namespace welko::testing
