#pragma once
// TavilySearchModel: the Searcher for POST {base_url}/search. One call is one request; there is
// no model choice. Immutable once built; any number of calls may run at once from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/media_models.hpp"
#include "core/records/media_upload_search.hpp"
#include "providers/tavily/tavily_settings.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::tavily {

class TavilySearchModel final : public core::Searcher {
 public:
  TavilySearchModel(std::string api_key, std::string base_url)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

  std::string_view provider_id() const override { return "tavily"; }
  std::string_view model_id() const override { return "tavily-search"; }
  // Errors: the request routine's (ApiCall with its message from detail.error and no provider
  // code, Timeout, Aborted, ...); JsonParse for a reply that is not JSON; InvalidResponseData for
  // one of the wrong shape (a repeated key included). Retries are the defaults (2 s, 2, x2).
  // Borrows the model and the options until it completes.
  boost::asio::awaitable<core::Result<core::SearchResult>> do_search(
      const core::SearchCallOptions& options) const override;

 private:
  std::string api_key_;
  std::string base_url_;
};

// A model holding copies of the settings' key and base URL.
TavilySearchModel tavily_search_model_new(const TavilySettings& settings);

// The reply as read: unknown keys ignored, a repeated key refused; each record also accepted as an
// array of its members in this order.
struct TavilyResult {
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> content;
  std::optional<std::string> raw_content;
  std::optional<double> score;
};
struct TavilyResponse {
  std::vector<TavilyResult> results;  // empty when absent
  std::optional<std::string> answer;
};
bool read(core::json::Reader& r, TavilyResult& out);
bool read(core::json::Reader& r, TavilyResponse& out);

// The body: "query", "include_answer": false, then "max_results", "include_domains",
// "exclude_domains" and "include_raw_contents" (sic: the service's key) when each option is given.
// time_range and provider_options are not sent.
boost::json::object tavily_search_body(const core::SearchCallOptions& options);

// "Content-Type", "Authorization: Bearer {key}", then the call's headers appended as they are,
// without replacing anything (a header of an equal name is sent in addition).
transport::HeaderList tavily_headers(std::string_view api_key,
                                     const std::optional<core::HeaderMap>& call_headers);

}  // namespace welko::providers::tavily
