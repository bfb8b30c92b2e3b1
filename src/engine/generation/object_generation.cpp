#include "engine/generation/object_generation.hpp"

#include "core/json/json_reader.hpp"
#include "engine/generation/json_repair.hpp"
#include "engine/generation/text_generation.hpp"

namespace welko::engine {

namespace {

// Whether a provider marked the answer as a refusal ("refusal": true under its key).
bool refused(const std::optional<core::JsonValue>& provider_metadata) {
  if (!provider_metadata || !provider_metadata->is_object()) return false;
  for (const auto& entry : provider_metadata->get_object()) {
    if (!entry.value().is_object()) continue;
    const core::JsonValue* flag = entry.value().get_object().if_contains("refusal");
    if (flag && flag->is_bool() && flag->get_bool()) return true;
  }
  return false;
}

// The object in an answer's text, or the JsonParse error (see core_generate_object).
core::Result<core::JsonValue> object_of(std::string_view text,
                                        const std::optional<core::JsonValue>& provider_metadata) {
  // A refusal is no object, and its own words say why better than a parse failure of them.
  if (refused(provider_metadata)) {
    return core::CoreError::json_parse("generateObject: the model refused to answer: " +
                                       std::string(text));
  }
  // A text that is JSON as it stands is what its repair gives back (a finished document, less any
  // blanks after it): read at once, a large answer costs one pass and no copy of its size.
  auto parsed = core::json::parse_value(text);
  if (!parsed.ok()) parsed = core::json::parse_value(repair_json(text));
  if (!parsed.ok()) {
    return core::CoreError::json_parse(
        "generateObject: model output is not valid JSON after repair: " + parsed.error().message());
  }
  return parsed;
}

}  // namespace

core::Result<core::GenerateObjectResult> object_from_text_result(core::GenerateTextResult text) {
  auto parsed = object_of(text.text, text.provider_metadata);
  if (!parsed.ok()) return std::move(parsed).error();
  core::GenerateObjectResult out;
  out.object = std::move(parsed).value();
  out.finish_reason = text.finish_reason;
  out.raw_finish_reason = text.raw_finish_reason;
  out.usage = text.usage;
  out.warnings = text.warnings;
  if (!text.reasoning_text.empty()) out.reasoning = text.reasoning_text;
  out.provider_metadata = text.provider_metadata;
  out.response = text.response;
  out.raw = std::move(text);
  return out;
}

boost::asio::awaitable<core::Result<core::GenerateObjectResult>> core_generate_object(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options) {
  auto text = co_await core_generate_text(model, std::move(prompt), std::move(options));
  if (!text.ok()) co_return std::move(text).error();
  co_return object_from_text_result(std::move(text).value());
}

boost::asio::awaitable<core::Result<UnfoldedObject>> core_generate_unfolded_object(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options) {
  auto answer = co_await core_generate_unfolded_text(model, std::move(prompt), std::move(options));
  if (!answer.ok()) co_return std::move(answer).error();
  UnfoldedObject out{{}, std::move(answer).value()};
  FoldedTexts joined;
  auto parsed =
      object_of(folded_answer_texts(out.answer, joined).text, out.answer.provider_metadata);
  if (!parsed.ok()) co_return std::move(parsed).error();
  out.object = std::move(parsed).value();
  co_return out;
}

FoldedTexts write_folded_object_result(const UnfoldedObject& r, core::json::SplicedJson& out) {
  const core::DoGenerateResult& raw = r.answer;
  FoldedTexts joined;
  const AnswerTexts texts = folded_answer_texts(raw, joined);
  out.glue.reserve(core::json::kSplicedGlueReserve);
  core::json::JsonWriter w(out);
  w.begin_object();
  const std::optional<std::string_view> reasoning =
      texts.reasoning_text.empty() ? std::nullopt
                                   : std::optional<std::string_view>(texts.reasoning_text);
  core::write_generate_object_head(
      w, {r.object, raw.finish_reason, raw.finish_reason.raw, raw.usage, raw.warnings, reasoning,
          raw.provider_metadata, raw.response});
  w.key("raw");
  write_folded_generate_value(w, raw, texts);
  w.end_object();
  // As write_folded_generate_result: the views into a concatenation survive the move.
  return joined;
}

}  // namespace welko::engine
