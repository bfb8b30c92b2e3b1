#pragma once
// The HTTP request and the retry settings of one model call, as every adapter builds them from the
// call's options. Pure; callable from any thread.

#include <string>

#include "core/records/call_options.hpp"
#include "core/records/record_types.hpp"
#include "transport/http/http_request.hpp"
#include "transport/request/retry_config.hpp"

namespace welko::providers {

// A POST of `body` as JSON to `url` with `headers` (applied in list order), carrying the call's
// id, recording context and abort signal.
transport::HttpRequest json_post_request(std::string url, transport::HeaderList headers,
                                         core::JsonValue body, const core::CallOptions& options);

// Retry settings of one call: `base` with max_retries replaced by the call's option when set.
transport::RetryConfig call_retry_config(transport::RetryConfig base,
                                         const core::CallOptions& options);

}  // namespace welko::providers
