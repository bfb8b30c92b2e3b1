#pragma once
// Call ids and the outcome records the engine reports to a Recorder.

#include <string>

#include "core/core_error.hpp"
#include "core/recorder.hpp"
#include "core/records/language_model_content.hpp"

namespace welko::engine {

// A fresh call id "call-{ns}-{n}": nanoseconds since the Unix epoch, then a process-wide counter
// advanced atomically for each id (so ids made in the same nanosecond still differ). Thread-safe.
std::string new_call_id();

// Status "error" with the error's display text; no finish reason, no usage. Pure.
core::OutcomeRecord outcome_from_error(const core::CoreError& error);

// Status "success" with the unified finish reason's wire word and the usage as a JSON value. Pure.
core::OutcomeRecord outcome_from_response(const core::DoGenerateResult& result);

// Status "success" for a stream's Finish part: the same two fields from its parts. Pure.
core::OutcomeRecord outcome_from_finish(const core::FinishReason& reason, const core::Usage& usage);

// An outcome with only a status ("incomplete", "cancelled"). Pure.
core::OutcomeRecord outcome_with_status(core::OutcomeStatus status);

}  // namespace welko::engine
