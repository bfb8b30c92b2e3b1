#pragma once
// The engine's log records (target "welko_core::generate", level INFO): the span "generate" around
// a model call (fields provider, model, modality "text") and the event "generate_end" after a
// successful generate (fields ok, duration_ms, finish_reason by variant name). Disabled sites cost
// one cheap check. Callable from any thread.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/language_model.hpp"
#include "core/records/finish_reason.hpp"

namespace welko::engine {

inline constexpr std::string_view kGenerateLogTarget = "welko_core::generate";

// Open while it lives. Construct it just before the model call, close it as soon as the model has
// answered (the span covers only that call).
class GenerateSpan {
 public:
  explicit GenerateSpan(const core::LanguageModel& model);
  ~GenerateSpan();
  GenerateSpan(const GenerateSpan&) = delete;
  GenerateSpan& operator=(const GenerateSpan&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // null while logging is off
};

// Logs "generate_end" (outside any span).
void log_generate_end(std::uint64_t duration_ms, core::UnifiedFinishReason reason);

}  // namespace welko::engine
