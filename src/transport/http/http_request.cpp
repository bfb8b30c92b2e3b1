#include "transport/http/http_request.hpp"

#include <cstddef>
#include <iterator>

namespace welko::transport {

namespace {

// Indexed by HttpMethod: the wire name and the lower-case one. A value outside the enum reads as
// GET, the first row.
struct MethodNames {
  std::string_view wire;
  std::string_view lower;
};
constexpr MethodNames kMethodNames[] = {
    {"GET", "get"}, {"POST", "post"}, {"PUT", "put"}, {"DELETE", "delete"}, {"PATCH", "patch"},
};
static_assert(std::size(kMethodNames) == static_cast<std::size_t>(HttpMethod::Patch) + 1);

const MethodNames& method_names(HttpMethod method) {
  const auto i = static_cast<std::size_t>(method);
  return kMethodNames[i < std::size(kMethodNames) ? i : 0];
}

}  // namespace

std::string_view http_method_wire_name(HttpMethod method) { return method_names(method).wire; }

std::string_view http_method_lower_name(HttpMethod method) { return method_names(method).lower; }

HttpRequest clone_http_request(const HttpRequest& request) {
  // boost::json::value's copy is deep and keeps object order; AbortSignal and RecordingContext
  // copies share their state, which is exactly what a clone must do.
  return request;
}

}  // namespace welko::transport
