#pragma once
// HTTP-date parsing and the retry-after hint of a response (calendar arithmetic: core/time).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace welko::transport {

// Seconds since the Unix epoch of an HTTP date in any of its three forms: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT"; years 70..99 are
// 19xx, 00..69 are 20xx) or asctime ("Sun Nov  6 08:49:37 1994"). Refused: any other layout, a
// weekday that does not match the date, an impossible date or time, a year before 1970 or after
// 9999. Pure.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The retry hint of a response, in milliseconds from `now` (negative when a date has passed).
// "retry-after-ms" (blanks trimmed) read as a number and, when finite, truncated toward zero; when
// absent, unreadable or not finite, "retry-after" as a number of seconds times 1000 (truncated;
// nothing when not finite), or else as an HTTP date. Float to integer conversions saturate. Nothing
// when neither yields a value. Reads no clock; cannot fail.
std::optional<std::int64_t> retry_after_from_headers(std::optional<std::string_view> retry_after_ms,
                                                     std::optional<std::string_view> retry_after,
                                                     std::chrono::system_clock::time_point now);

}  // namespace welko::transport
