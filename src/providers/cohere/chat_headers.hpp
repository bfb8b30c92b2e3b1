#pragma once
// Request headers of the Cohere chat adapter. Names are compared exactly (case-sensitively):
// "Authorization" and "authorization" are two entries. The transport checks every name and value
// (CR, LF, NUL and other control bytes refused) before anything is sent. Pure; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http/http_request.hpp"

namespace welko::providers::cohere {

using CohereHeaderMap = std::map<std::string, std::string>;

// "Authorization: Bearer {api_key}", then the call's headers, each replacing an entry of exactly
// its name.
CohereHeaderMap cohere_request_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers);

// The map's entries as a header list, in the map's order; nothing added (the transport sets the
// JSON content type of the body). Consumes the map.
transport::HeaderList cohere_header_list(CohereHeaderMap headers);

}  // namespace welko::providers::cohere
