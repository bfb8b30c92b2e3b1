#pragma once
// The header map of the chat adapters that authenticate with a bearer token alone (xAI, Mistral).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace welko::providers {

// "Authorization: Bearer {api_key}" (also for an empty key), then the call's headers, each
// replacing an entry of exactly its name: a call header "Authorization" replaces the token, one
// named "authorization" is a second entry. Values are checked by the transport when sent. Pure.
std::map<std::string, std::string> bearer_request_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers);

}  // namespace welko::providers
