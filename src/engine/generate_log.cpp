/*
 * Logs the start and end of a text generation at INFO level. GenerateSpan opens a span naming the
 * model's provider and id, kept in a heap Impl only when INFO may be enabled. log_generate_end
 * writes the closing entry with the duration and the finish reason.
 */
#include "engine/generate_log.hpp"

#include <optional>

#include "transport/logging.hpp"

namespace welko::engine {

using transport::LogLevel;

struct GenerateSpan::Impl {
  std::optional<transport::LogSpan> span;
};

GenerateSpan::GenerateSpan(const core::LanguageModel& model) {
  // The cheap check first: with INFO off nothing is allocated or formatted.
  if (!transport::log_level_maybe_enabled(LogLevel::Info)) return;
  impl_ = std::make_unique<Impl>();
  impl_->span.emplace(
      LogLevel::Info, kGenerateLogTarget, "generate",
      std::initializer_list<transport::LogField>{
          {"provider", model.provider_id()}, {"model", model.model_id()}, {"modality", "text"}});
}

// Defined here, where Impl is complete, as unique_ptr's deleter needs.
GenerateSpan::~GenerateSpan() = default;

void log_generate_end(std::uint64_t duration_ms, core::UnifiedFinishReason reason) {
  WELKO_LOG(LogLevel::Info, kGenerateLogTarget, nullptr, "generate_end", {"ok", true},
            {"duration_ms", duration_ms}, {"finish_reason", core::finish_reason_name(reason)});
}

}  // namespace welko::engine
