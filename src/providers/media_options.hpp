#pragma once
// Small readers shared by the media adapters of every service: the provider-options member a
// model reads, and the one number form their options accept. Pure; callable from any thread.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/record_types.hpp"

namespace welko::providers {

// The object under `key` in the call's provider options, or null when the options, the member or
// its object form is missing. A media model reads one fixed key ("google", "cohere") whatever
// provider name its settings carry.
const boost::json::object* media_provider_options(const core::ProviderOptionsMap& options,
                                                  std::string_view key);
const boost::json::object* media_provider_options(
    const std::optional<core::ProviderOptionsMap>& options, std::string_view key);

// A JSON number that is a non-negative integer, as u64; nullopt for anything else (a fraction, a
// negative number, a numeric string, null or a missing member).
std::optional<std::uint64_t> json_non_negative_integer(const boost::json::value* v);

// The current UTC time as RFC 3339 text to the second ("2026-01-02T03:04:05+00:00"), the
// timestamp of a media result. Reads the system clock.
std::string media_timestamp_now();

// Any JSON number (integer or fraction) as a 32-bit float; nullopt for every other type.
inline std::optional<float> json_number_as_f32(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return static_cast<float>(v.get_double());
    case boost::json::kind::int64:
      return static_cast<float>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<float>(v.get_uint64());
    default:
      return std::nullopt;
  }
}

}  // namespace welko::providers
