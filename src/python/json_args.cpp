#include "python/json_args.hpp"

#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/records/generate_options_reader.hpp"
#include "core/records/prompt_reader.hpp"
#include "core/text/text_helpers.hpp"

namespace welko::python {

namespace {

core::CoreError prefixed(const char* prefix, const core::CoreError& e) {
  return core::CoreError::json_parse(prefix + e.message());
}

}  // namespace

bool is_blank(std::string_view text) { return core::trim_unicode_whitespace(text).empty(); }

bool is_absent_json(std::string_view text) {
  std::string_view t = core::trim_unicode_whitespace(text);
  return t.empty() || t == "null";
}

core::Result<core::ModelPrompt> parse_prompt_json(std::string_view text) {
  auto value = core::json::parse_value(text);
  if (!value.ok()) return prefixed("invalid prompt JSON: ", value.error());
  const boost::json::value* taken = &value.value();
  if (const auto* obj = taken->if_object(); obj && obj->size() == 1) {
    if (const auto* inner = obj->if_contains("prompt")) taken = inner;
  }
  auto prompt = core::deserialize_model_prompt(*taken);
  if (!prompt.ok()) return prefixed("invalid prompt: ", prompt.error());
  return prompt;
}

core::Result<core::GenerateTextOptions> parse_options_json(std::optional<std::string_view> text) {
  if (!text || is_absent_json(*text)) return core::GenerateTextOptions{};
  auto options = core::read_generate_text_options(*text);
  if (!options.ok()) return prefixed("invalid options JSON: ", options.error());
  return options;
}

}  // namespace welko::python
