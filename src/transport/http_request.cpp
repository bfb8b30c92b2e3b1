#include "transport/http_request.hpp"

namespace welko::transport {

std::string_view http_method_wire_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Patch:
      return "PATCH";
  }
  return "GET";
}

std::string_view http_method_lower_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "get";
    case HttpMethod::Post:
      return "post";
    case HttpMethod::Put:
      return "put";
    case HttpMethod::Delete:
      return "delete";
    case HttpMethod::Patch:
      return "patch";
  }
  return "get";
}

HttpRequest clone_http_request(const HttpRequest& request) {
  // boost::json::value's copy is deep and keeps object order; AbortSignal and RecordingContext
  // copies share their state, which is exactly what a clone must do.
  return request;
}

}  // namespace welko::transport
