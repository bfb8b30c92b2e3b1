#pragma once
// Views of a received response head for adapters, logs and recordings.

#include "transport/http/http_client.hpp"
#include "transport/http/http_request.hpp"

namespace welko::transport {

// Name (lower case) to value. A value that is not visible ASCII (32..126, or tab) becomes "";
// a repeated name keeps the value received last. Pure.
HeaderMap response_headers_map(const HeaderList& headers);
inline HeaderMap response_headers_map(const ClientResponse& response) {
  return response_headers_map(response.headers);
}
// The same, taking the names and values out of `headers` instead of copying them (the list is left
// with moved-from strings).
HeaderMap response_headers_map(HeaderList&& headers);

// One (name, value) pair per header value, in received order, names lower case. The value of a
// sensitive name (is_sensitive_name) is "[REDACTED]"; any other value that is not visible ASCII
// becomes "". Pure.
HeaderList response_header_list(const HeaderList& headers);
inline HeaderList response_header_list(const ClientResponse& response) {
  return response_header_list(response.headers);
}

// True when every byte is visible ASCII (32..126) or tab.
bool is_visible_ascii(std::string_view value);

}  // namespace welko::transport
