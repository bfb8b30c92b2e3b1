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

}  // namespace

core::Result<core::GenerateObjectResult> object_from_text_result(core::GenerateTextResult text) {
  // A refusal is no object, and its own words say why better than a parse failure of them.
  if (refused(text.provider_metadata)) {
    return core::CoreError::json_parse("generateObject: the model refused to answer: " + text.text);
  }
  // A text that is JSON as it stands is what its repair gives back (a finished document, less any
  // blanks after it): read at once, a large answer costs one pass and no copy of its size.
  auto parsed = core::json::parse_value(text.text);
  if (!parsed.ok()) parsed = core::json::parse_value(repair_json(text.text));
  if (!parsed.ok()) {
    return core::CoreError::json_parse(
        "generateObject: model output is not valid JSON after repair: " + parsed.error().message());
  }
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

}  // namespace welko::engine
