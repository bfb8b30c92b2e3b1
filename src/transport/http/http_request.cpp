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
  // AbortSignal and RecordingContext copies share their state, which is exactly what a clone must
  // do. The JSON body is shared by a plain copy: give the clone a value of its own (boost::json's
  // copy is deep and keeps object order).
  HttpRequest out = request;
  if (const auto* json = std::get_if<JsonBody>(&request.body)) out.body = JsonBody(json->value());
  return out;
}

boost::json::value take_json_body(std::shared_ptr<boost::json::value> shared) {
  // A count of one cannot rise behind our back: only a holder can make another copy, and we are
  // the only one. A count read as higher while another holder is letting go only costs a copy.
  if (shared.use_count() == 1) return std::move(*shared);
  return *shared;
}

}  // namespace welko::transport
