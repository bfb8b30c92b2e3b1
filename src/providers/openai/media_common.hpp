#pragma once
// Pieces shared by the OpenAI media models (embedding, speech, image, transcription, files).
// Pure helpers; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/record_types.hpp"
#include "core/runtime/abort_signal.hpp"
#include "providers/bearer_headers.hpp"
#include "providers/openai/chat_headers.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::openai {

// The object under "openai" in `provider_options` (the key is "openai" whatever provider name the
// settings carry), or null when absent or not an object.
const boost::json::object* openai_options(
    const std::optional<core::ProviderOptionsMap>& provider_options);
const boost::json::object* openai_options(const core::ProviderOptionsMap& provider_options);

// A JSON number that is a non-negative integer, as u64; nullopt for anything else.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v);

// The current UTC time as RFC 3339 text ("2026-01-02T03:04:05+00:00").
std::string now_rfc3339();

// A POST request to `url` with the headers, the body and the call's abort signal.
transport::HttpRequest media_post(std::string url, transport::HeaderList headers,
                                  transport::HttpBody body,
                                  const std::optional<core::AbortSignal>& abort);

// The multipart boundary of the image edit and file upload forms: "----WebKitFormBoundary" and the
// nanoseconds since the epoch in lower-case hex, zero-padded to 25 digits (0 before the epoch).
std::string webkit_boundary();

}  // namespace welko::providers::openai
