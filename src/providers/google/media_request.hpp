#pragma once
// What the Google media models (embedding, image, video) share: model paths under the base URL,
// headers, and their provider options. Pure; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/record_types.hpp"
#include "core/result.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::google {

// "models/{id}" with every "/"-separated segment of the id percent-encoded (an id that already
// begins with "models/" gets the prefix twice, as the service expects of the raw id). A "." or
// ".." segment fails InvalidArgument, as for the chat model: it would climb out of the base path.
[[nodiscard]] core::Result<std::string> google_models_path(std::string_view model_id);

// The path of a long-running operation named by the service ("models/x/operations/y"), each
// segment percent-encoded, to be appended to the fixed base URL. The name comes from the network:
// a "." or ".." segment, or a leading scheme ("https:"), fails InvalidResponseData so that a reply
// cannot point the next request (which carries the key) anywhere but below the base URL.
[[nodiscard]] core::Result<std::string> google_operation_path(std::string_view name);

// "x-goog-api-key", then the call's headers (a header of exactly that name replaces the key), in
// the map's order; no Content-Type (the JSON body adds it, a GET has none).
transport::HeaderList google_media_headers(std::string_view api_key,
                                           const std::optional<core::HeaderMap>& call_headers);

}  // namespace welko::providers::google
