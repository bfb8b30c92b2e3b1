/*
 * Builds the Cohere chat request headers: a bearer Authorization entry from the API key, overlaid
 * by the call's own headers, then turned into the transport's header list.
 */
#include "providers/cohere/chat_headers.hpp"

#include "providers/bearer_headers.hpp"

namespace welko::providers::cohere {

CohereHeaderMap cohere_request_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  CohereHeaderMap headers;
  std::string bearer = "Bearer ";
  bearer += api_key;
  headers.emplace("Authorization", std::move(bearer));
  if (call_headers) {
    // insert_or_assign lets a call header named exactly "Authorization" replace the bearer token
    // built from the key.
    for (const auto& [name, value] : *call_headers) headers.insert_or_assign(name, value);
  }
  return headers;
}

transport::HeaderList cohere_header_list(CohereHeaderMap headers) {
  return header_list(std::move(headers));
}

}  // namespace welko::providers::cohere
