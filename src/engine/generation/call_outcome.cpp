/*
 * Makes call ids and the OutcomeRecords the engine hands to a Recorder. An id pairs the wall-clock
 * time in nanoseconds with a process-wide atomic counter. Each outcome helper fills a fresh record
 * with a status and, for success, the finish-reason word and the usage.
 */
#include "engine/generation/call_outcome.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace welko::engine {

namespace {
std::atomic<std::uint64_t> g_call_counter{0};
}

std::string new_call_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Relaxed ordering is enough, since the counter only has to give each caller a distinct number.
  const std::uint64_t n = g_call_counter.fetch_add(1, std::memory_order_relaxed);
  std::string id = "call-";
  // A clock reading at or before the epoch is written as 0.
  id += std::to_string(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  id += '-';
  id += std::to_string(n);
  return id;
}

core::OutcomeRecord outcome_from_error(const core::CoreError& error) {
  core::OutcomeRecord o;
  o.status = core::OutcomeStatus::Error;
  o.error = core::fmt_core_error(error);
  return o;
}

core::OutcomeRecord outcome_from_finish(const core::FinishReason& reason,
                                        const core::Usage& usage) {
  core::OutcomeRecord o;
  o.status = core::OutcomeStatus::Success;
  o.finish_reason = std::string(core::finish_reason_word(reason.unified));
  o.usage = core::usage_to_value(usage);
  return o;
}

core::OutcomeRecord outcome_from_response(const core::DoGenerateResult& result) {
  // A complete response reports the same two fields that a stream's Finish part does.
  return outcome_from_finish(result.finish_reason, result.usage);
}

core::OutcomeRecord outcome_with_status(core::OutcomeStatus status) {
  core::OutcomeRecord o;
  o.status = status;
  return o;
}

}  // namespace welko::engine
