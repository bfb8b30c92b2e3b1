#pragma once
// The two JSON readers of the text methods' arguments. Both report every failure as JsonParse (a
// text that is not JSON and JSON of the wrong shape alike), each with its own prefix. Pure;
// callable from any thread; no Python involved.

#include <optional>
#include <string_view>

#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"
#include "core/result.hpp"

namespace welko::python {

// Reads `text` as one JSON value; an object whose only member is "prompt" stands for that
// member's value. Errors: JsonParse "invalid prompt JSON: {}" (not JSON), "invalid prompt: {}"
// (not a prompt). No default: empty text fails, and so does "null".
core::Result<core::ModelPrompt> parse_prompt_json(std::string_view text);

// Absent, blank (Unicode white space) or "null" after trimming give the default options; any
// other text is read untrimmed. Errors: JsonParse "invalid options JSON: {}".
core::Result<core::GenerateTextOptions> parse_options_json(std::optional<std::string_view> text);

// Whether `text` is empty after trimming Unicode white space from both ends.
bool is_blank(std::string_view text);

// Whether `text` is empty after trimming Unicode white space from both ends, or exactly "null"
// then. Shared by every "JSON options or defaults" argument.
bool is_absent_json(std::string_view text);

}  // namespace welko::python
