#pragma once
// Reading ContentPart from JSON: an object tagged by its "type" member (anywhere among the
// members), or an array whose first element is the tag followed by the fields in order (trailing
// optional fields may be left off; Reasoning's array form needs its signature element).
// The ToolResult field `result` is also read under the key "output".

#include <boost/json/fwd.hpp>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "core/records/content_part.hpp"
#include "core/result.hpp"

namespace welko::core {

// The element reader, over any source. From text the tag must be a string; in a buffered source
// (a caller's prompt, which is tried against alternatives) a non-negative integer is taken as the
// variant index. Fails with the reader's standard texts ("missing field `text`", "unknown variant
// `Text`, expected one of `text`, ...", "invalid length 1, expected struct variant
// ContentPart::Reasoning with 3 elements", ...). Writes only on success.
bool read(json::Reader& r, ContentPart& out);

// One part from the whole JSON text (recordings read back). Errors: JsonParse for malformed text,
// InvalidResponseData for a part of the wrong shape; messages end " at line L column C".
Result<ContentPart> deserialize_content_part(std::string_view text);

}  // namespace welko::core
