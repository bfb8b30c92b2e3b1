#pragma once
// Text generation: one call of one LanguageModel, wrapped in the recording, session and logging
// hooks, with the model's answer folded into a GenerateTextResult.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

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

// core_generate_text without the fold: the model's answer as it came, for a caller that writes
// the result with write_folded_generate_result. Same set-up, span, log, recording and errors.
boost::asio::awaitable<core::Result<core::DoGenerateResult>> core_generate_unfolded_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options);

// Folds a model's answer into the provider-neutral result: texts concatenated, tool calls,
// reasoning (with signatures from the provider metadata), sources and files in content order, one
// assistant response message, total_usage equal to usage, and the answer itself moved into `raw`.
// Pure.
core::GenerateTextResult fold_generate_result(core::DoGenerateResult raw);

// The texts that writing a folded result builds beside the answer: the concatenations, when the
// answer has several text (or reasoning) items. Empty otherwise.
struct FoldedTexts {
  std::string text;
  std::string reasoning_text;
};

// The answer's text and reasoning text as the fold concatenates them: a sole item's own text, or
// the concatenation built in `joined` (which the views then point into).
struct AnswerTexts {
  std::string_view text;
  std::string_view reasoning_text;
};
AnswerTexts folded_answer_texts(const core::DoGenerateResult& raw, FoldedTexts& joined);

// Writes fold_generate_result(raw) as one value on `w`, as write_folded_generate_result does,
// with `texts` from folded_answer_texts(raw, ...). Pure.
void write_folded_generate_value(core::json::JsonWriter& w, const core::DoGenerateResult& raw,
                                 const AnswerTexts& texts);

// Writes the text of fold_generate_result(raw) into `out` (long strings left out, see
// json::SplicedJson), byte for byte what core::serialize_generate_text_result gives for it, but
// straight from the answer: the fold copies each text into up to three members, the usage and
// response twice, and its record is then thrown away; here each member is written from the one
// place in `raw` it comes from, and the members the result repeats from one record (finish
// reason, usage, warnings, provider metadata, response) are written once and copied as text.
// `out.texts` point into `raw` and into the returned texts: both must outlive their use. Pure.
FoldedTexts write_folded_generate_result(const core::DoGenerateResult& raw,
                                         core::json::SplicedJson& out);

}  // namespace welko::engine
