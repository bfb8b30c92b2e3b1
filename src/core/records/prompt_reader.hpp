#pragma once
// Reading prompts: the caller's ModelPrompt (from an already parsed value) and the recorded
// LanguageModelPromptMessage (from JSON text).

#include <boost/json/fwd.hpp>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "core/records/prompt.hpp"
#include "core/result.hpp"

namespace welko::core {

// A JSON string is Text (even empty); an array whose every element reads as a ModelMessage
// ({"role":..,"content":..} or [role, content]) is Messages (even empty). Any other value, or any
// failure inside a message (unknown role, missing member, malformed content part), yields
// InvalidResponseData "data did not match any variant of untagged enum ModelPrompt" with no
// position: the inner failure's text is dropped. Pure; callable from any thread.
Result<ModelPrompt> deserialize_model_prompt(const boost::json::value& value);

// One recorded message from the whole JSON text: {"role","content","provider_options"} (only
// role and content required) or an array of exactly those three values. JsonParse or
// InvalidResponseData with " at line L column C". Pure.
Result<LanguageModelPromptMessage> read_prompt_message(std::string_view text);

// Member readers over any source (recordings embed them). Write only on success.
bool read(json::Reader& r, Role& out);
bool read(json::Reader& r, LanguageModelPromptMessage& out);

}  // namespace welko::core
