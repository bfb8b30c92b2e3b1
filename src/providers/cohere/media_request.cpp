#include "providers/cohere/media_request.hpp"

#include "providers/cohere/chat_headers.hpp"

namespace welko::providers::cohere {

transport::HeaderList cohere_media_headers(const CohereModelState& state,
                                           const std::optional<core::HeaderMap>& call_headers) {
  auto list = cohere_header_list(cohere_request_headers(state.api_key, call_headers));
  list.emplace_back("Content-Type", "application/json");
  return list;
}

transport::HttpRequest cohere_media_post(const CohereModelState& state, std::string_view path,
                                         const std::optional<core::HeaderMap>& call_headers,
                                         boost::json::value body,
                                         const std::optional<core::AbortSignal>& abort) {
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url.reserve(state.base_url.size() + path.size());
  request.url = state.base_url;
  request.url += path;
  request.headers = cohere_media_headers(state, call_headers);
  request.body = transport::JsonBody{std::move(body)};
  request.abort = abort;
  return request;
}

}  // namespace welko::providers::cohere
