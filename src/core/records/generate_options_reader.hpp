#pragma once
// Reading GenerateTextOptions and its member records from the caller's JSON text.

#include <string_view>

#include "core/json/json_reader.hpp"
#include "core/records/generate_options.hpp"
#include "core/result.hpp"

namespace welko::core {

// The options from the whole text: an object (exact keys, unknown keys skipped, a repeated key
// "duplicate field `k`", missing or null means not given) or an array of exactly 20 member values;
// only whitespace may follow. Blank text or "null" gives the default record (every member absent).
// Errors: JsonParse for malformed text, InvalidResponseData for a wrong shape; messages end with
// " at line L column C". The abort signal is left absent. Pure; callable from any thread.
Result<GenerateTextOptions> read_generate_text_options(std::string_view text);

// Member readers over any source (also used by other records, e.g. live transcription options).
// Null is handled by the std::optional wrapper (absent). The options reader fills `out` as it
// goes (discard it on failure); the others write only on success.
bool read(json::Reader& r, GenerateTextOptions& out);
bool read(json::Reader& r, TimeoutConfiguration& out);
// "Text" or {"Text":null}; {"Json":{...}} or {"Json":[schema,name,description]}.
bool read(json::Reader& r, ResponseFormat& out);
// One of the seven words, or {"word":null}.
bool read(json::Reader& r, ReasoningEffort& out);

}  // namespace welko::core
