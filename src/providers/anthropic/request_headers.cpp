/*
 * Turns the settings and one call's headers into the sorted header list and the POST request
 * record. anthropic_header_inputs gathers the pieces into one value. anthropic_header_list then
 * layers them into a std::map in priority order, so each later layer replaces an earlier entry of
 * exactly the same name, and iterating the map yields the list sorted by name.
 */
#include "providers/anthropic/request_headers.hpp"

namespace welko::providers::anthropic {

AnthropicHeaderInputs anthropic_header_inputs(
    const AnthropicConfig& config, const std::optional<std::map<std::string, std::string>>& call,
    BetaSet betas) {
  return {config.api_version, config.api_key, config.auth_token,
          config.headers,     call,           std::move(betas)};
}

transport::HeaderList anthropic_header_list(const AnthropicHeaderInputs& in) {
  std::map<std::string, std::string> map;
  map.insert_or_assign("anthropic-version", in.api_version);
  // A bearer token takes precedence. The API key header is sent only when there is no token.
  if (in.auth_token) {
    map.insert_or_assign("authorization", "Bearer " + *in.auth_token);
  } else {
    map.insert_or_assign("x-api-key", in.api_key);
  }
  // Configured and call headers come after the version and credential headers, so either can
  // replace them. The beta header is set last and replaces any same-named entry they supplied.
  if (in.configured_headers) {
    for (const auto& [k, v] : *in.configured_headers) map.insert_or_assign(k, v);
  }
  if (in.call_headers) {
    for (const auto& [k, v] : *in.call_headers) map.insert_or_assign(k, v);
  }
  if (!in.betas.empty()) {
    std::string joined;
    for (const auto& b : in.betas) {
      if (!joined.empty()) joined.push_back(',');
      joined += b;
    }
    map.insert_or_assign("anthropic-beta", std::move(joined));
  }
  transport::HeaderList list;
  list.reserve(map.size());
  for (auto& [k, v] : map) list.emplace_back(k, std::move(v));
  return list;
}

core::Result<transport::HttpRequest> anthropic_headers(
    std::string url, core::JsonValue body, const AnthropicHeaderInputs& inputs,
    std::optional<core::AbortSignal> abort, std::optional<core::RecordingContext> recording) {
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = anthropic_header_list(inputs);
  request.body = transport::JsonBody{std::move(body)};
  request.abort = std::move(abort);
  request.recording = std::move(recording);
  return request;
}

}  // namespace welko::providers::anthropic
