#pragma once
// The forms of a URL that logs may show. Never the query (it may carry keys) and never userinfo.

#include <string>
#include <string_view>

namespace welko::transport {

// The URL without its query and without userinfo: when `url` parses as a URL, its normalised text
// with both removed (a fragment stays); otherwise the text before the first "?" (all of it when
// there is none), with anything up to an "@" inside the authority dropped. Pure.
std::string url_for_log(std::string_view url);

// The host of the parsed URL, or "unknown" when `url` does not parse or has no host. Pure.
std::string host_for_log(std::string_view url);

}  // namespace welko::transport
