#pragma once
// Object generation: a text generation whose text is repaired (json_repair.hpp) and parsed as one
// JSON value. Adds nothing to the request: a caller who wants JSON passes `response_format`.

#include <boost/asio/awaitable.hpp>

#include "core/language_model.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"
#include "core/records/text_results.hpp"
#include "core/result.hpp"
#include "engine/generation/text_generation.hpp"

namespace welko::engine {

// Runs core_generate_text, repairs its `text`, parses it with the project's JSON reader (no
// schema applied) and returns the value with the call's details; the whole text result goes into
// `raw`. Errors: the generation's own CoreError unchanged; JsonParse "generateObject: the model
// refused to answer: {text}" when a provider marked the answer as a refusal ("refusal": true in
// its provider metadata); JsonParse "generateObject: model output is not valid JSON after repair:
// {reader's text}" when the repaired text does not parse (the recording already holds the call's
// success). `model` must outlive the operation.
boost::asio::awaitable<core::Result<core::GenerateObjectResult>> core_generate_object(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options);

// core_generate_object without the fold: the object and the model's answer as it came, for a
// caller that writes the result with write_folded_object_result. Same steps and errors.
struct UnfoldedObject {
  core::JsonValue object;
  core::DoGenerateResult answer;
};
boost::asio::awaitable<core::Result<UnfoldedObject>> core_generate_unfolded_object(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options);

// Writes the text of core_generate_object's result into `out` (long strings left out, see
// json::SplicedJson), byte for byte what core::serialize_generate_object_result gives, straight
// from the answer: the fold's three copies of a long text are never made (see
// write_folded_generate_result). `out.texts` point into `r` and into the returned texts: both must
// outlive their use. Pure.
FoldedTexts write_folded_object_result(const UnfoldedObject& r, core::json::SplicedJson& out);

// The object step alone, over a finished text result (taken over). Same JSON error. Pure.
core::Result<core::GenerateObjectResult> object_from_text_result(core::GenerateTextResult text);

}  // namespace welko::engine
