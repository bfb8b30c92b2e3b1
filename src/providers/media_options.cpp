#include "providers/media_options.hpp"

#include <chrono>

#include "core/time/rfc3339.hpp"

namespace welko::providers {

const boost::json::object* media_provider_options(const core::ProviderOptionsMap& options,
                                                  std::string_view key) {
  auto it = options.find(key);
  if (it == options.end()) return nullptr;
  return it->value().if_object();
}

const boost::json::object* media_provider_options(
    const std::optional<core::ProviderOptionsMap>& options, std::string_view key) {
  return options ? media_provider_options(*options, key) : nullptr;
}

std::optional<std::uint64_t> json_non_negative_integer(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::string media_timestamp_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return core::format_rfc3339_seconds(secs).value_or("");
}

}  // namespace welko::providers
