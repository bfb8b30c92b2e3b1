/*
 * Emits the INFO span around one model call and the "generate_end" event. The span lives in Impl,
 * so it opens in the constructor and lasts as long as the GenerateSpan. With INFO off, impl_ stays
 * null and nothing is built.
 */
#include "engine/generation/generate_log.hpp"

#include <optional>

#include "core/log/logging.hpp"

namespace welko::engine {

using core::LogLevel;

struct GenerateSpan::Impl {
  std::optional<core::LogSpan> span;
};

GenerateSpan::GenerateSpan(const core::LanguageModel& model) {
  // The cheap check first: with INFO off nothing is allocated or formatted.
  if (!core::log_level_maybe_enabled(core::LogLevel::Info)) return;
  impl_ = std::make_unique<Impl>();
  impl_->span.emplace(
      core::LogLevel::Info, kGenerateLogTarget, "generate",
      std::initializer_list<core::LogField>{
          {"provider", model.provider_id()}, {"model", model.model_id()}, {"modality", "text"}});
}

// Defined here, where Impl is complete, so unique_ptr<Impl> can destroy the span along with it.
GenerateSpan::~GenerateSpan() = default;

void log_generate_end(std::uint64_t duration_ms, core::UnifiedFinishReason reason) {
  WELKO_LOG(core::LogLevel::Info, kGenerateLogTarget, nullptr, "generate_end", {"ok", true},
            {"duration_ms", duration_ms}, {"finish_reason", core::finish_reason_name(reason)});
}

}  // namespace welko::engine
