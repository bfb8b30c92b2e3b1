#pragma once
// Text generation: one call of one LanguageModel, wrapped in the recording, session and logging
// hooks, with the model's answer folded into a GenerateTextResult.

#include <boost/asio/awaitable.hpp>

#include "core/language_model.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"
#include "core/records/text_results.hpp"
#include "core/result.hpp"

namespace welko::engine {

// Generates text with `model` (borrowed: it must outlive the operation). Sets the call up
// (call_setup.hpp), calls do_generate inside the span "generate", then logs "generate_end" at INFO
// (target "welko_core::generate") and records the outcome when recording. Errors: the model's own
// CoreError, unchanged (nothing before the model call can fail). Suspends only while awaiting the
// model; runs wherever it is awaited (a caller's thread under block_on, or a runtime worker).
// Dropping it before the model answers leaves the recording pending.
boost::asio::awaitable<core::Result<core::GenerateTextResult>> core_generate_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options);

// Folds a model's answer into the provider-neutral result: texts concatenated, tool calls,
// reasoning (with signatures from the provider metadata), sources and files in content order, one
// assistant response message, total_usage equal to usage, and the answer itself moved into `raw`.
// Pure.
core::GenerateTextResult fold_generate_result(core::DoGenerateResult raw);

}  // namespace welko::engine
