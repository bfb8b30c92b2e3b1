#pragma once
// Fetching the model catalogue: one GET of the catalogue document with a client made for this call
// alone (not a shared client; the proxy settings of init_proxy do not apply, the standard proxy
// variables do), a whole-request time-out of 60 s, no retry; then normalisation (catalogue.hpp).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "providers/catalogue.hpp"

namespace welko::providers {

inline constexpr std::uint64_t kCatalogueTimeoutMs = 60'000;

// Fetches `source_url` (any text; absent: kDefaultCatalogueUrl) and parses it. Only http and https
// URLs are fetched, and redirects are not followed. Errors, all ApiCall unless said otherwise:
//   "get_model_specs: build client: {}" (no status, retryable);
//   InvalidArgument "get_model_specs: invalid URL {url}: {reason}" for a URL no request can be
//     made of (the rule and text of a base URL's: http_client.hpp), not retryable;
//   "get_model_specs: fetch {url}: {transport text}" before a response (no status, retryable);
//   "get_model_specs: fetch {url}" for a status outside 2xx (that status, the body text when not
//     empty, retryable for 429 and 5xx only);
//   "get_model_specs: read body: {}" (no status, retryable);
//   JsonParse "get_model_specs: invalid source JSON: {}", and the failure of parse_catalogue.
// Shares nothing with other calls; must be awaited on a running executor (block_on or the pool).
boost::asio::awaitable<core::Result<Catalogue>> fetch_catalogue(
    std::optional<std::string> source_url);

}  // namespace welko::providers
