#pragma once
// JSON repair of model output that was cut short or followed by prose.

#include <string>
#include <string_view>

namespace welko::engine {

// Returns the longest usable JSON document in `text`: the text cut back to the last character at
// which the document so far was complete, then closed (open strings, objects, arrays, and a started
// "true", "false" or "null"). Text after a finished top-level value is dropped; text before the
// value is kept (the output is always a prefix of the input plus closing characters), so leading
// prose still fails to parse. The result is not guaranteed to be valid JSON.
//
// One pass over the text with an explicit state stack (no recursion: any nesting depth is safe);
// the cut never splits a UTF-8 character. Pure, never fails; callable from any thread.
std::string repair_json(std::string_view text);

}  // namespace welko::engine
