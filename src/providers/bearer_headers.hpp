#pragma once
// The header map of the chat adapters that authenticate with a bearer token alone (xAI, Mistral),
// and the list a header map is sent as.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http/http_request.hpp"

namespace welko::providers {

// "Authorization: Bearer {api_key}" (also for an empty key), then the call's headers, each
// replacing an entry of exactly its name: a call header "Authorization" replaces the token, one
// named "authorization" is a second entry. Values are checked by the transport when sent. Pure.
std::map<std::string, std::string> bearer_request_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers);

// The map's pairs as a header list, in the map's order; nothing added. Consumes the map.
transport::HeaderList header_list(std::map<std::string, std::string> headers);

}  // namespace welko::providers
