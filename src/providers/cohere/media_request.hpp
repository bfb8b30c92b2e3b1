#pragma once
// What the Cohere embedding and reranking models share: their request headers and their request.
// Pure; callable from any thread.

#include <optional>
#include <string>

#include "core/records/record_types.hpp"
#include "core/runtime/abort_signal.hpp"
#include "providers/cohere/cohere_settings.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::cohere {

// "Authorization: Bearer {key}", then the call's headers (a header of exactly that name replaces
// the key), in the map's order, then "Content-Type: application/json" last.
transport::HeaderList cohere_media_headers(const CohereModelState& state,
                                           const std::optional<core::HeaderMap>& call_headers);

// POST {base_url}{path} with the media headers, the JSON body and the call's abort signal. No
// recording context: media calls are never recorded.
transport::HttpRequest cohere_media_post(const CohereModelState& state, std::string_view path,
                                         const std::optional<core::HeaderMap>& call_headers,
                                         boost::json::value body,
                                         const std::optional<core::AbortSignal>& abort);

}  // namespace welko::providers::cohere
