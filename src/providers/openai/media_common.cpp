#include "providers/openai/media_common.hpp"

#include <chrono>
#include <cstdio>

#include "core/time/rfc3339.hpp"

namespace welko::providers::openai {

const boost::json::object* openai_options(const core::ProviderOptionsMap& provider_options) {
  auto it = provider_options.find("openai");
  if (it == provider_options.end()) return nullptr;
  return it->value().if_object();
}

const boost::json::object* openai_options(
    const std::optional<core::ProviderOptionsMap>& provider_options) {
  return provider_options ? openai_options(*provider_options) : nullptr;
}

std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::string now_rfc3339() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return core::format_rfc3339_seconds(secs).value_or("");
}

transport::HttpRequest media_post(std::string url, transport::HeaderList headers,
                                  transport::HttpBody body,
                                  const std::optional<core::AbortSignal>& abort) {
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.abort = abort;
  return request;
}

std::string webkit_boundary() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const unsigned long long v = ns < 0 ? 0 : static_cast<unsigned long long>(ns);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%025llx", v);
  return std::string("----WebKitFormBoundary") + digits;
}

}  // namespace welko::providers::openai
