#pragma once
// Percent-encoding (RFC 3986) of caller text that becomes part of a URL path. Pure; callable from
// any thread.

#include <string>
#include <string_view>

namespace welko::core {

// `text` with every byte but the unreserved characters (ASCII letters, digits, "-._~") and those
// in `also_kept` written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view also_kept = {});

// `text` as exactly one path segment: percent_encode(text, also_kept) ("/" must not be in
// `also_kept`), and "." / ".." as "%2E" / "%2E%2E", which a peer or a proxy would otherwise
// resolve as "this" and "parent" directory.
std::string encode_path_segment(std::string_view text, std::string_view also_kept = {});

}  // namespace welko::core
