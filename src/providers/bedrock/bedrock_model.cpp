#include "providers/bedrock/bedrock_model.hpp"

#include <boost/json/object.hpp>

#include "core/json/json_writer.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/bedrock/bedrock_request.hpp"
#include "providers/bedrock/converse_body.hpp"
#include "providers/bedrock/converse_result.hpp"
#include "providers/bedrock/converse_stream.hpp"
#include "providers/call_request.hpp"
#include "transport/http/http_client.hpp"
#include "transport/request/send_json.hpp"
#include "transport/request/send_streaming.hpp"

namespace welko::providers::bedrock {
namespace {

struct PreparedRequest {
  transport::HttpRequest request;
  core::JsonValue body;
  transport::RetryConfig retry;
  std::vector<core::Warning> warnings;
};

PreparedRequest prepare(const BedrockAuth& auth, std::string url, std::string_view model_id,
                        const transport::RetryConfig& base_retry,
                        const core::CallOptions& options) {
  PreparedRequest out;
  out.body = build_converse_request(model_id, options);
  // The bytes signed are the bytes sent: the body travels as bytes, never re-serialised.
  std::string bytes = core::json::value_to_string(out.body);
  out.request.method = transport::HttpMethod::Post;
  out.request.headers = bedrock_request_headers(auth, bytes, url, options.headers);
  out.request.url = std::move(url);
  out.request.body = transport::BytesBody{std::move(bytes), "application/json"};
  out.request.call_id = options.call_id;
  out.request.recording = options.recording;
  out.request.abort = options.abort_signal;
  out.retry = call_retry_config(base_retry, options);
  out.warnings = converse_request_warnings(options);
  return out;
}

std::optional<std::string> find_header(const transport::HeaderMap& headers, const char* name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

BedrockModel::BedrockModel(const BedrockConfig& config, std::string model_id)
    : model_id_(std::move(model_id)),
      base_url_(config.base_url),
      auth_(clone_bedrock_auth(config.auth)),
      api_key_env_(config.api_key_env),
      retry_(config.retry) {
  auto checked = config.base_url_from_region ? check_bedrock_region(config.region)
                                             : check_bedrock_base_url(base_url_, model_id_);
  if (!checked.ok()) config_error_ = std::move(checked).error();
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> BedrockModel::do_generate(
    const core::CallOptions& options) const {
  if (config_error_) co_return *config_error_;
  PreparedRequest p = prepare(auth_, bedrock_request_url(base_url_, model_id_, "converse"),
                              model_id_, retry_, options);
  auto response = co_await transport::send_json_with_timeout(
      std::move(p.request), p.retry, transport::kAwsErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();
  auto out = map_converse_response(response->body, model_id_, std::move(p.body),
                                   std::move(response->headers));
  if (out.ok()) out->warnings = std::move(p.warnings);
  co_return out;
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> BedrockModel::do_stream(
    const core::CallOptions& options) const {
  if (config_error_) co_return *config_error_;
  PreparedRequest p = prepare(auth_, bedrock_request_url(base_url_, model_id_, "converse-stream"),
                              model_id_, retry_, options);
  auto response = co_await transport::send_streaming(std::move(p.request), p.retry,
                                                     transport::kAwsErrorPaths, options.timeout);
  if (!response.ok()) co_return std::move(response).error();

  // The whole body first: the stream's parts come from memory once it is complete. Held whole, it
  // has the bound of every body held whole; past it the body is dropped, which closes the
  // connection (an endless run of valid frames would otherwise grow until memory runs out).
  auto body =
      co_await transport::read_whole_body(std::move(response->body), transport::kWholeBodyLimit);
  if (!body.ok()) co_return std::move(body).error();

  core::DoStreamResult out;
  out.stream = bedrock_converse_stream_events(
      model_id_, std::move(body).value(), bedrock_request_id(response->headers),
      find_header(response->headers, "date"), std::move(p.warnings));
  out.request_body = std::move(p.body);
  out.response_headers = std::move(response->headers);
  co_return out;
}

core::ProviderRecord BedrockModel::provider_record() const {
  core::ProviderRecord record;
  record.provider = "amazon-bedrock";
  record.model_id = model_id_;
  record.base_url = base_url_;
  record.api_key_source = api_key_env_.value_or("explicit");
  boost::json::object options;
  options["auth_kind"] = std::holds_alternative<Sigv4Auth>(auth_) ? "sigv4" : "bearer_token";
  options["max_retries"] = retry_.max_retries;
  record.provider_options = core::JsonValue(std::move(options));
  return record;
}

std::shared_ptr<core::LanguageModel> bedrock_model_new(const BedrockConfig& config,
                                                       std::string_view model_id) {
  return std::make_shared<BedrockModel>(config, std::string(model_id));
}

}  // namespace welko::providers::bedrock
