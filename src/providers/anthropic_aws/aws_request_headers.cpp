/*
 * Turns a config and a call's headers into the POST request for one Anthropic-on-AWS call.
 * `anthropic_aws_header_inputs` gathers what the headers need. `anthropic_aws_headers` then writes
 * the body as JSON text once and builds the ordered header list. Under an API key it appends
 * "x-api-key". Under SigV4 it signs every header except Content-Type and replaces the list with
 * the signer's output, put after Content-Type.
 */
#include "providers/anthropic_aws/aws_request_headers.hpp"

#include "core/json/json_writer.hpp"
#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic_aws {

AnthropicAwsHeaderInputs anthropic_aws_header_inputs(
    const AnthropicAwsConfig& config,
    const std::optional<std::map<std::string, std::string>>& call) {
  AnthropicAwsHeaderInputs in;
  in.api_version = config.api_version;
  in.workspace_id = config.workspace_id;
  in.auth = config.auth;
  in.call_headers = call;
  return in;
}

core::Result<transport::HttpRequest> anthropic_aws_headers(
    std::string url, const core::JsonValue& body, const AnthropicAwsHeaderInputs& in,
    std::optional<core::AbortSignal> abort, std::optional<core::RecordingContext> recording,
    std::optional<std::chrono::system_clock::time_point> now) {
  // Written once so the signature covers exactly this text.
  std::string payload = core::json::value_to_string(body);
  transport::HeaderList list;
  list.emplace_back("Content-Type", "application/json");
  list.emplace_back("anthropic-version", in.api_version);
  if (in.workspace_id) list.emplace_back("anthropic-workspace-id", *in.workspace_id);
  if (in.call_headers) {
    for (const auto& [k, v] : *in.call_headers) list.emplace_back(k, v);
  }
  // The variant has two alternatives, so when this is not ApiKey the `std::get` below finds Sigv4.
  if (const auto* key = std::get_if<AnthropicAwsAuth::ApiKey>(&in.auth.value)) {
    list.emplace_back("x-api-key", key->key);
  } else {
    const auto& creds = std::get<AnthropicAwsAuth::Sigv4>(in.auth.value).credentials;
    // Content-Type is left out of the signed set but is still sent, put back first below.
    transport::HeaderList to_sign = anthropic::headers_without_content_type(list);
    aws::HeaderEntries signed_headers =
        now ? aws::sigv4_sign_at(creds, kAnthropicAwsSigningService, "POST", url, payload, to_sign,
                                 *now)
            : aws::sigv4_sign(creds, kAnthropicAwsSigningService, "POST", url, payload, to_sign);
    // The signer's output holds the headers it was given plus its own, so it replaces the list
    // rather than adding to it.
    list.clear();
    list.reserve(signed_headers.size() + 1);
    list.emplace_back("Content-Type", "application/json");
    for (auto& h : signed_headers) list.push_back(std::move(h));
  }
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = std::move(list);
  // Sent as the same text that was signed: the transport writes a JSON body with the same writer,
  // and the Content-Type entry above keeps it from adding a second one (a bytes body would).
  request.body = transport::JsonBody{body};
  request.abort = std::move(abort);
  request.recording = std::move(recording);
  return request;
}

}  // namespace welko::providers::anthropic_aws
