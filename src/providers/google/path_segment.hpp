#pragma once
// Caller text placed in a URL path (model ids, Vertex projects and locations).

#include <string>
#include <string_view>

namespace welko::providers::google {

// Percent-encodes `text` as one URL path segment: everything but unreserved characters,
// sub-delimiters, ":" and "@" is escaped ("%", "?", "#", "/", space, controls, non-ASCII), so the
// text can neither end the path nor start a query or fragment; "." and ".." are written "%2E" and
// "%2E%2E". Pure.
std::string encode_path_segment(std::string_view text);

}  // namespace welko::providers::google
