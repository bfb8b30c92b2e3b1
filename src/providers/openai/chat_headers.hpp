#pragma once
// Request headers of the OpenAI-protocol adapters. Names are compared exactly (case-sensitively):
// "Authorization" and "authorization" are two entries. Pure; any thread.

#include <map>
#include <optional>
#include <string>

#include "providers/openai_compatible/openai_settings.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::openai {

using ChatHeaderMap = std::map<std::string, std::string>;

// "Authorization: Bearer {api_key}" (also for an empty key), "OpenAI-Organization" and
// "OpenAI-Project" when set, then the settings' own headers (which may replace any of these).
ChatHeaderMap openai_auth_headers(const OpenAISettings& settings);

// openai_auth_headers, then the call's headers (each replaces an entry of exactly its name).
ChatHeaderMap openai_request_headers(
    const OpenAISettings& settings,
    const std::optional<std::map<std::string, std::string>>& call_headers);

// The map's pairs as a list, then "Content-Type: application/json" appended (even when the map
// already has a Content-Type entry). Consumes the map.
transport::HeaderList json_content_type_header(ChatHeaderMap headers);

// json_content_type_header(openai_request_headers(settings, call_headers)), built straight into
// the list (names in the map's order, one entry per name) without the map's node per header.
transport::HeaderList openai_json_request_headers(
    const OpenAISettings& settings,
    const std::optional<std::map<std::string, std::string>>& call_headers);

}  // namespace welko::providers::openai
