#include "providers/catalogue_fetch.hpp"

#include <utility>

#include "core/json/json_reader.hpp"
#include "core/text/utf8.hpp"
#include "transport/http/http_client.hpp"
#include "transport/http/log_url.hpp"
#include "transport/request/exchange_text.hpp"

namespace welko::providers {

namespace {

core::CoreError api_error(std::string message, std::optional<std::uint16_t> status = std::nullopt,
                          bool retryable = true, std::optional<std::string> body = std::nullopt) {
  core::ApiCallInfo info;
  info.status_code = status;
  info.message = std::move(message);
  info.response_body = std::move(body);
  info.is_retryable = retryable;
  return core::CoreError::api_call(std::move(info));
}

// The transport's own text of an error (the ApiCall message, else the display text).
std::string error_text(const core::CoreError& e) {
  return e.kind() == core::ErrorKind::ApiCall ? e.message() : core::fmt_core_error(e);
}

}  // namespace

boost::asio::awaitable<core::Result<Catalogue>> fetch_catalogue(
    std::optional<std::string> source_url) {
  const std::string url = source_url ? std::move(*source_url) : std::string(kDefaultCatalogueUrl);
  // Errors name the URL as the logs do: user-info and query may hold secrets.
  const std::string shown = transport::url_for_log(url);

  auto client =
      transport::build_http_client(transport::ClientSettings{}, transport::kConnectTimeoutMs,
                                   kCatalogueTimeoutMs, transport::ProxyConfig{});
  if (!client.ok())
    co_return api_error("get_model_specs: build client: " + error_text(client.error()));

  transport::HttpRequest request;
  request.method = transport::HttpMethod::Get;
  request.url = url;
  auto built = transport::build_request(*client, request);
  if (!built.ok()) {
    // A URL that cannot be fetched (another scheme, no host, not a URL at all) is refused as a
    // base URL is: the caller's mistake, which no retry mends. Anything else (memory) keeps its
    // own form.
    if (built.error().kind() == core::ErrorKind::InvalidArgument)
      co_return core::CoreError::invalid_argument("get_model_specs: " + built.error().message());
    co_return std::move(built).error();
  }
  auto response = co_await transport::send_request(std::move(*built));
  if (!response.ok()) {
    co_return api_error("get_model_specs: fetch " + shown + ": " + error_text(response.error()));
  }

  const std::uint16_t status = response->status;
  if (status < 200 || status > 299) {
    // Read no further than the part an error keeps: the body may never end.
    std::string body = co_await transport::read_error_body(std::move(*response));
    std::optional<std::string> text;
    if (!body.empty()) text = std::move(body);
    co_return api_error("get_model_specs: fetch " + shown, status, status == 429 || status >= 500,
                        std::move(text));
  }

  auto body = co_await transport::read_whole_body(std::move(response->body));
  if (!body.ok()) {
    if (body.error().api() && !body.error().api()->is_retryable) {
      co_return api_error("get_model_specs: read body: " + error_text(body.error()), std::nullopt,
                          false);
    }
    co_return api_error("get_model_specs: read body: " + error_text(body.error()));
  }
  const std::string text = core::utf8_lossy(*body);

  auto document = core::json::parse_value(text);
  if (!document.ok()) {
    co_return core::CoreError::json_parse("get_model_specs: invalid source JSON: " +
                                          document.error().message());
  }
  co_return parse_catalogue(*document);
}

}  // namespace welko::providers
