#include "providers/call_request.hpp"

namespace welko::providers {

transport::HttpRequest json_post_request(std::string url, transport::HeaderList headers,
                                         core::JsonValue body, const core::CallOptions& options) {
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = transport::JsonBody{std::move(body)};
  request.call_id = options.call_id;
  request.recording = options.recording;
  request.abort = options.abort_signal;
  return request;
}

transport::RetryConfig call_retry_config(transport::RetryConfig base,
                                         const core::CallOptions& options) {
  if (options.max_retries) base.max_retries = *options.max_retries;
  return base;
}

}  // namespace welko::providers
