#pragma once
// HttpRequest: what an adapter hands to the request routine (send_json, send_json_with_timeout,
// send_streaming). The routine owns it once handed over (moved in); the JSON path reads it by
// reference for every attempt and never copies it.
//
// ErrorBodyPaths and RetryConfig travel beside the request, not inside it, so that a copy made by
// clone_http_request carries only what belongs to one request.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/recording_context.hpp"
#include "core/runtime/abort_signal.hpp"

namespace welko::transport {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch };

// "GET", "POST", ... as sent on the wire.
std::string_view http_method_wire_name(HttpMethod method);
// "get", "post", ... as written in exchange records and log fields.
std::string_view http_method_lower_name(HttpMethod method);

// A body sent as compact JSON text; "Content-Type: application/json" is added unless the request's
// headers already carry a Content-Type. Any JSON value, not only an object.
//
// The value is held once and shared read-only: every attempt of a request sends it and a recorder
// reads it without a copy, and an adapter that keeps the body for its result (the request body it
// reports) hands it over through a shared pointer and takes it back with take_json_body once the
// request is gone, instead of sending a deep copy.
class JsonBody {
 public:
  JsonBody(boost::json::value value)  // NOLINT: implicit, `JsonBody{value}` reads as the body
      : p_(std::make_shared<const boost::json::value>(std::move(value))) {}
  explicit JsonBody(std::shared_ptr<const boost::json::value> shared) : p_(std::move(shared)) {}
  const boost::json::value& value() const { return *p_; }
  const std::shared_ptr<const boost::json::value>& shared() const { return p_; }

 private:
  std::shared_ptr<const boost::json::value> p_;  // never null
};

// The value behind `shared`: moved out when no request holds it any more (the usual case once the
// request routine has returned), else copied. Leaves `shared` null.
boost::json::value take_json_body(std::shared_ptr<boost::json::value> shared);
// Bytes held once and shared, never copied: every attempt of a request (and the copy a recorder
// takes) sends the same buffer, so a large upload stays in memory once.
class SharedBytes {
 public:
  SharedBytes() : p_(std::make_shared<const std::string>()) {}
  SharedBytes(std::string bytes) : p_(std::make_shared<const std::string>(std::move(bytes))) {}
  SharedBytes(const char* text) : SharedBytes(std::string(text)) {}
  const std::string& str() const { return *p_; }
  operator std::string_view() const { return *p_; }
  const char* data() const { return p_->data(); }
  std::size_t size() const { return p_->size(); }
  const std::shared_ptr<const std::string>& shared() const { return p_; }

 private:
  std::shared_ptr<const std::string> p_;  // never null
};

// Bytes sent unchanged with "Content-Type: {content_type}" (multipart uploads use this form).
struct BytesBody {
  SharedBytes data;
  std::string content_type;
};
struct EmptyBody {};

using HttpBody = std::variant<JsonBody, BytesBody, EmptyBody>;

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;            // ordered; a name may occur more than once
using HeaderMap = std::map<std::string, std::string>;  // lower-case names, one value per name

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;     // complete, query included
  HeaderList headers;  // applied in list order
  HttpBody body = EmptyBody{};
  std::optional<std::string> call_id;               // carried, never read by the transport
  std::optional<core::RecordingContext> recording;  // present while the call is recorded
  std::optional<core::AbortSignal> abort;           // every network and backoff wait races it
};

// An independent copy: the JSON body is copied deeply (key order kept), so the copy shares no value
// with the original; the recorder and the abort signal are shared (firing the original's signal
// reaches the copy). Cannot fail short of memory.
HttpRequest clone_http_request(const HttpRequest& request);

// Where a provider's error body carries its message and its code: lists of object keys followed
// from the root. A view over static data (the sets below or an adapter's own constants), cheap to
// copy; the arrays it points at must outlive every request that uses it.
struct ErrorBodyPaths {
  std::span<const std::string_view> message_path;
  std::span<const std::string_view> code_path;
  // Services behind AWS's front door answer {"message": ...} (or "Message"), name the error's kind
  // in the "x-amzn-errortype" header ("ValidationException:http://...") or the body ("code",
  // "__type") and the request in "x-amzn-requestid". When set, these stand in for what the paths
  // and the usual request-id headers do not give (api_error.hpp, retry_loop.hpp).
  bool aws_fallbacks = false;
};

namespace error_paths_detail {
inline constexpr std::string_view kErrorMessage[] = {"error", "message"};
inline constexpr std::string_view kErrorType[] = {"error", "type"};
inline constexpr std::string_view kErrorStatus[] = {"error", "status"};
inline constexpr std::string_view kMessage[] = {"message"};
inline constexpr std::string_view kType[] = {"type"};
inline constexpr std::string_view kDetailError[] = {"detail", "error"};
}  // namespace error_paths_detail

// The sets in use. OpenAI-compatible, Azure, xAI, Anthropic, OpenAI media, Cohere embeddings and
// reranking: error.message / error.type.
inline constexpr ErrorBodyPaths kOpenAiErrorPaths{error_paths_detail::kErrorMessage,
                                                  error_paths_detail::kErrorType};
// Gemini, Vertex and the Google media models: error.message / error.status.
inline constexpr ErrorBodyPaths kGoogleErrorPaths{error_paths_detail::kErrorMessage,
                                                  error_paths_detail::kErrorStatus};
// Mistral chat: message / type.
inline constexpr ErrorBodyPaths kMistralErrorPaths{error_paths_detail::kMessage,
                                                   error_paths_detail::kType};
// Cohere chat: message, no code.
inline constexpr ErrorBodyPaths kCohereChatErrorPaths{error_paths_detail::kMessage, {}};
// Tavily search: detail.error, no code.
inline constexpr ErrorBodyPaths kTavilyErrorPaths{error_paths_detail::kDetailError, {}};
// Bedrock and Anthropic on AWS: error.message / error.type (Anthropic's own errors, and gateways in
// front of Bedrock), else what AWS's front door gives.
inline constexpr ErrorBodyPaths kAwsErrorPaths{error_paths_detail::kErrorMessage,
                                               error_paths_detail::kErrorType, true};

// The result of a successful JSON request.
struct HttpResponse {
  std::uint16_t status = 0;  // 200..299
  HeaderMap headers;         // response_headers_map: lower-case names, last value kept
  std::string body;          // the whole body, unchanged bytes
};

}  // namespace welko::transport
